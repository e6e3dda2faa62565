// The three forms of a preview: JSON for tools and tests, text for people at
// a terminal, a small HTML page for designers.
#include <cmark.h>

#include <cstdlib>
#include <memory>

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

json::Value ToJSON(const Preview& p) { return ToJSON(Preview(p)); }

json::Value ToJSON(Preview&& p) {
  json::Array evaluations;
  evaluations.reserve(p.evaluations.size());
  for (auto& e : p.evaluations) {
    json::Object r = NewRecord(7);
    Add(r, "text", std::move(e.text));
    Add(r, "path", PathName(e.path));
    Add(r, "outcome", OutcomeName(e.outcome));
    Add(r, "keptAsText", ScriptFellBack(e.outcome));
    Add(r, "value", std::move(e.value));
    Add(r, "error", std::move(e.error));
    Add(r, "elapsedUs", static_cast<int64_t>(e.elapsed.count()));
    evaluations.emplace_back(std::move(r));
  }
  json::Object out = NewRecord(16);
  Add(out, "exitStatus", p.ExitStatus());
  Add(out, "error", std::move(p.error));
  Add(out, "project", std::move(p.project));
  if (p.notification) {
    auto& n = *p.notification;
    json::Array recipients;
    recipients.reserve(n.users.size());
    for (const auto& u : n.users) recipients.push_back(Recipient(u));
    Add(out, "title", std::move(n.title));
    Add(out, "content", std::move(n.content));
    Add(out, "mode", n.filter_mode ? "filter" : "users");
    Add(out, "userQuery", std::move(n.user_query));
    Add(out, "recipients", std::move(recipients));
    Add(out, "dingtalkIds", Texts(n.dingtalk_ids));
    Add(out, "usersNotFound", Texts(p.users_not_found));
    Add(out, "usersWithoutDingtalkId", Texts(p.users_without_dingtalk_id));
    // The application's public identifiers; its secret is never shown.
    json::Object app = NewRecord(2);
    Add(app, "agentid", std::move(n.app.AgentID));
    Add(app, "appKey", std::move(n.app.AppKey));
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
  Add(out, "config", std::move(p.config));
  Add(out, "resolved", std::move(p.resolved));
  return json::Value(std::move(out));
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
  if (!p.error.empty()) body += "<p class=\"error\">" + EscapeHTML(p.error) + "</p>\n";
  body += "<h2>Scripts</h2>\n<ul>\n";
  for (const auto& e : p.evaluations) {
    body += std::string("<li><code>") + EscapeHTML(e.text) + "</code> [" + OutcomeName(e.outcome) + ", " +
            PathName(e.path) + "] " +
            EscapeHTML(e.outcome == flow::ScriptOutcome::Value ? json::Compact(e.value) : e.error) + "</li>\n";
  }
  body += "</ul>\n";
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
         EscapeHTML(p.notification ? p.notification->title : std::string("preview")) +
         "</title>\n<style>body{font-family:sans-serif;max-width:48em;margin:2em auto}"
         ".content{border:1px solid #ccc;padding:1em}.error{color:#b00}</style></head>\n<body>\n" +
         body + "<p>exit status " + std::to_string(p.ExitStatus()) + "</p>\n</body></html>\n";
}

}  // namespace app::preview
