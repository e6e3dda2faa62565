// The three forms of a preview: JSON for tools and tests, text for people at
// a terminal, a small HTML page for designers.
#include <cmark.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "app/preview/preview.h"
#include "service/core/text.h"
#include "service/json/json.h"

namespace app::preview {

namespace flow = service::flow;
namespace json = service::json;

namespace {

// A record (members kept in the order written) of `members` members. Its
// members are appended with Add: each name is written once, so no earlier
// member is looked for, and each value is moved in, not copied again.
json::Object NewRecord(size_t members) {
  json::Object o;
  o.SetRecord(true);
  o.Members().reserve(members);
  return o;
}

void Add(json::Object& o, const char* name, json::Value v) { o.Members().emplace_back(name, std::move(v)); }

json::Array Texts(const std::vector<std::string>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

// A text as it is, anything else as JSON.
std::string Plain(const json::Value& v) { return v.IsString() ? v.AsString() : json::Compact(v); }

std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// One recipient line: the user's id, name and DingTalk id (or that it has none).
json::Value Recipient(const json::Object& user) {
  const json::Value* id = user.Find("id");
  const json::Value* name = user.Find("name");
  const json::Value* dd = user.Find("dduserid");
  bool has = dd && dd->IsString() && !dd->AsString().empty();
  json::Object r = NewRecord(4);
  Add(r, "id", id ? *id : json::Value());
  Add(r, "name", name ? *name : json::Value());
  Add(r, "dduserid", has ? *dd : json::Value());
  Add(r, "missingDingtalkId", !has);
  return json::Value(std::move(r));
}

}  // namespace

json::Value ToJSON(const Preview& p) {
  json::Array evaluations;
  evaluations.reserve(p.evaluations.size());
  for (const auto& e : p.evaluations) {
    json::Object r = NewRecord(7);
    Add(r, "text", e.text);
    Add(r, "path", PathName(e.path));
    Add(r, "outcome", OutcomeName(e.outcome));
    Add(r, "keptAsText", ScriptFellBack(e.outcome));
    Add(r, "value", e.value);
    Add(r, "error", e.error);
    Add(r, "elapsedUs", static_cast<int64_t>(e.elapsed.count()));
    evaluations.emplace_back(std::move(r));
  }
  json::Object out = NewRecord(16);
  Add(out, "exitStatus", p.ExitStatus());
  Add(out, "error", p.error);
  Add(out, "project", p.project);
  if (p.notification) {
    const auto& n = *p.notification;
    json::Array recipients;
    recipients.reserve(n.users.size());
    for (const auto& u : n.users) recipients.push_back(Recipient(u));
    Add(out, "title", n.title);
    Add(out, "content", n.content);
    Add(out, "mode", n.filter_mode ? "filter" : "users");
    Add(out, "userQuery", n.user_query);
    Add(out, "recipients", std::move(recipients));
    Add(out, "dingtalkIds", Texts(n.dingtalk_ids));
    Add(out, "usersNotFound", Texts(p.users_not_found));
    Add(out, "usersWithoutDingtalkId", Texts(p.users_without_dingtalk_id));
    // The application's public identifiers; its secret is never shown.
    json::Object app = NewRecord(2);
    Add(app, "agentid", n.app.AgentID);
    Add(app, "appKey", n.app.AppKey);
    Add(out, "app", std::move(app));
  } else {
    Add(out, "title", json::Value());
    Add(out, "content", json::Value());
    Add(out, "mode", json::Value());
    Add(out, "userQuery", json::Value());
    Add(out, "recipients", json::Array{});
    Add(out, "dingtalkIds", json::Array{});
    Add(out, "usersNotFound", json::Array{});
    Add(out, "usersWithoutDingtalkId", json::Array{});
    Add(out, "app", json::Value());
  }
  Add(out, "evaluations", std::move(evaluations));
  Add(out, "notes", Texts(p.notes));
  Add(out, "config", p.config);
  Add(out, "resolved", p.resolved);
  return json::Value(std::move(out));
}

namespace {

// The document written member by member, as the codec writes a record: the
// same separators, and when pretty the same line breaks and indentation, so
// the text is the one Marshal (or MarshalIndent with "" and "  ") makes of
// ToJSON's value, without that value being built.
class DocWriter {
 public:
  explicit DocWriter(bool pretty) : pretty_(pretty) {}

  void Begin(char open) {
    out_ += open;
    counts_.push_back(0);
  }
  void End(char close) {
    const size_t written = counts_.back();
    counts_.pop_back();
    if (written) NewLine(Depth());
    out_ += close;
  }
  // Starts an object member. The document's member names are plain ASCII
  // words, written as they are (the codec would not escape them either).
  void Key(std::string_view name) {
    Next();
    out_ += '"';
    out_.append(name);
    if (pretty_) {
      out_.append("\": ", 3);
    } else {
      out_.append("\":", 2);
    }
  }
  // Starts an array element.
  void Element() { Next(); }

  void Text(std::string_view s) { json::AppendQuoted(out_, s); }
  void Int(int64_t i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
  }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Null() { out_ += "null"; }
  // A value of the preview's; the first that cannot be written is the
  // document's error, as when the codec writes the whole.
  void Value(const json::Value& v) {
    if (err_) return;
    err_ = json::AppendJSON(out_, v, Depth(), pretty_, "", kIndent);
  }
  void Texts(const std::vector<std::string>& list) {
    Begin('[');
    for (const auto& s : list) {
      Element();
      Text(s);
    }
    End(']');
  }

  service::errors::Result<std::string> Take() {
    if (err_) return {{}, err_};
    return {std::move(out_), {}};
  }

 private:
  static constexpr std::string_view kIndent = "  ";

  int Depth() const { return static_cast<int>(counts_.size()); }
  void Next() {
    if (counts_.back()++) out_ += ',';
    NewLine(Depth());
  }
  void NewLine(int depth) {
    if (!pretty_) return;
    out_ += '\n';
    for (int i = 0; i < depth; ++i) out_ += kIndent;
  }

  const bool pretty_;
  std::string out_;
  std::vector<size_t> counts_;  // members written, per open object or array
  service::errors::Error err_;
};

}  // namespace

service::errors::Result<std::string> JSONText(const Preview& p, bool indented) {
  DocWriter w(indented);
  w.Begin('{');
  w.Key("exitStatus");
  w.Int(p.ExitStatus());
  w.Key("error");
  w.Text(p.error);
  w.Key("project");
  w.Text(p.project);
  if (p.notification) {
    const auto& n = *p.notification;
    w.Key("title");
    w.Text(n.title);
    w.Key("content");
    w.Text(n.content);
    w.Key("mode");
    w.Text(n.filter_mode ? "filter" : "users");
    w.Key("userQuery");
    w.Value(n.user_query);
    w.Key("recipients");
    w.Begin('[');
    for (const auto& user : n.users) {
      // One recipient line, as Recipient makes it.
      const json::Value* id = user.Find("id");
      const json::Value* name = user.Find("name");
      const json::Value* dd = user.Find("dduserid");
      const bool has = dd && dd->IsString() && !dd->AsString().empty();
      w.Element();
      w.Begin('{');
      w.Key("id");
      id ? w.Value(*id) : w.Null();
      w.Key("name");
      name ? w.Value(*name) : w.Null();
      w.Key("dduserid");
      has ? w.Text(dd->AsString()) : w.Null();
      w.Key("missingDingtalkId");
      w.Bool(!has);
      w.End('}');
    }
    w.End(']');
    w.Key("dingtalkIds");
    w.Texts(n.dingtalk_ids);
    w.Key("usersNotFound");
    w.Texts(p.users_not_found);
    w.Key("usersWithoutDingtalkId");
    w.Texts(p.users_without_dingtalk_id);
    // The application's public identifiers; its secret is never shown.
    w.Key("app");
    w.Begin('{');
    w.Key("agentid");
    w.Text(n.app.AgentID);
    w.Key("appKey");
    w.Text(n.app.AppKey);
    w.End('}');
  } else {
    for (const char* key : {"title", "content", "mode", "userQuery"}) {
      w.Key(key);
      w.Null();
    }
    for (const char* key : {"recipients", "dingtalkIds", "usersNotFound", "usersWithoutDingtalkId"}) {
      w.Key(key);
      w.Begin('[');
      w.End(']');
    }
    w.Key("app");
    w.Null();
  }
  w.Key("evaluations");
  w.Begin('[');
  for (const auto& e : p.evaluations) {
    w.Element();
    w.Begin('{');
    w.Key("text");
    w.Text(e.text);
    w.Key("path");
    w.Text(PathName(e.path));
    w.Key("outcome");
    w.Text(OutcomeName(e.outcome));
    w.Key("keptAsText");
    w.Bool(ScriptFellBack(e.outcome));
    w.Key("value");
    w.Value(e.value);
    w.Key("error");
    w.Text(e.error);
    w.Key("elapsedUs");
    w.Int(static_cast<int64_t>(e.elapsed.count()));
    w.End('}');
  }
  w.End(']');
  w.Key("notes");
  w.Texts(p.notes);
  w.Key("config");
  w.Value(p.config);
  w.Key("resolved");
  w.Value(p.resolved);
  w.End('}');
  return w.Take();
}

std::string ToText(const Preview& p) {
  std::string out;
  if (p.notification) {
    const auto& n = *p.notification;
    out += "title:   " + n.title + "\n";
    out += "content:\n";
    out += "  " + service::text::ReplaceAll(n.content, "\n", "\n  ") + "\n";
    out += std::string("mode:    ") + (n.filter_mode ? "filter (" : "users (") + json::Compact(n.user_query) + ")\n";
    out += "recipients:\n";
    if (n.users.empty()) out += "  (none: nothing would be sent)\n";
    for (const auto& u : n.users) {
      json::Value r = Recipient(u);
      out += "  " + Plain(*r.Find("id"));
      if (const auto* name = r.Find("name"); name && !name->IsNull()) out += " " + Plain(*name);
      if (r.Find("dduserid")->IsNull()) {
        out += " -> MISSING DingTalk id\n";
      } else {
        out += " -> " + r.Find("dduserid")->AsString() + "\n";
      }
    }
    for (const auto& id : p.users_not_found) out += "  " + id + " -> NOT FOUND on the platform\n";
    out += "userid_list: " + n.JoinedIds() + "\n";
    out += "agentid: " + n.app.AgentID + "\n";
  }
  out += "scripts:\n";
  if (p.evaluations.empty()) out += "  (none)\n";
  for (const auto& e : p.evaluations) {
    out += std::string("  [") + OutcomeName(e.outcome) + ", " + PathName(e.path) + "] " + e.text + "\n";
    if (e.outcome == flow::ScriptOutcome::Value) {
      out += "    = " + json::Compact(e.value) + "\n";
    } else if (ScriptFellBack(e.outcome)) {
      out += "    ! " + e.error + " (the text is kept)\n";
    }
  }
  for (const auto& note : p.notes) out += "note: " + note + "\n";
  if (!p.error.empty()) out += "error: " + p.error + "\n";
  out += "exit status: " + std::to_string(p.ExitStatus()) + "\n";
  return out;
}

std::string ToHTML(const Preview& p) {
  std::string body;
  if (p.notification) {
    const auto& n = *p.notification;
    // "<br>" is how a job writes line breaks; here it becomes a markdown hard
    // break, so the content can be rendered without letting raw HTML through.
    std::string md = service::text::ReplaceAll(n.content, "<br>", "  \n");
    std::unique_ptr<char, decltype(&std::free)> html(cmark_markdown_to_html(md.data(), md.size(), CMARK_OPT_DEFAULT),
                                                     &std::free);
    body += "<h1>" + EscapeHTML(n.title) + "</h1>\n<div class=\"content\">\n" + (html ? html.get() : "") + "</div>\n";
    body += "<h2>Recipients</h2>\n<ul>\n";
    for (const auto& u : n.users) {
      json::Value r = Recipient(u);
      body += "<li>" + EscapeHTML(Plain(*r.Find("id"))) + " &rarr; ";
      body += r.Find("dduserid")->IsNull() ? std::string("<strong>missing DingTalk id</strong>")
                                           : EscapeHTML(r.Find("dduserid")->AsString());
      body += "</li>\n";
    }
    for (const auto& id : p.users_not_found) body += "<li>" + EscapeHTML(id) + " &rarr; <strong>not found</strong></li>\n";
    body += "</ul>\n";
  }
  for (const auto& note : p.notes) body += "<p class=\"note\">note: " + EscapeHTML(note) + "</p>\n";
  if (!p.error.empty()) body += "<p class=\"error\">" + EscapeHTML(p.error) + "</p>\n";
  body += "<h2>Scripts</h2>\n<ul>\n";
  for (const auto& e : p.evaluations) {
    body += std::string("<li><code>") + EscapeHTML(e.text) + "</code> [" + OutcomeName(e.outcome) + ", " +
            PathName(e.path) + "]";
    // As in the text form: a value, or the failure of a text meant as a
    // script; plain words are kept without the engine's complaint about them.
    if (e.outcome == flow::ScriptOutcome::Value) {
      body += " = " + EscapeHTML(json::Compact(e.value));
    } else if (ScriptFellBack(e.outcome)) {
      body += " <span class=\"error\">" + EscapeHTML(e.error) + " (the text is kept)</span>";
    }
    body += "</li>\n";
  }
  body += "</ul>\n";
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
         EscapeHTML(p.notification ? p.notification->title : std::string("preview")) +
         "</title>\n<style>body{font-family:sans-serif;max-width:48em;margin:2em auto}"
         ".content{border:1px solid #ccc;padding:1em}.error{color:#b00}</style></head>\n<body>\n" +
         body + "<p>exit status " + std::to_string(p.ExitStatus()) + "</p>\n</body></html>\n";
}

}  // namespace app::preview
