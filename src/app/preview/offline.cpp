/*
 * Answers record, system variable, user and settings requests from memory, filled from one JSON
 * document. Parse checks the document's shape and fills a fresh object; after that the request
 * methods only read it, and the notes are the one part that still changes, under a mutex. Settings
 * that fail to decode do not stop Parse: the error is kept and returned when settings are
 * requested.
 */
#include "app/preview/offline.h"

#include <algorithm>

#include "service/json/json.h"

namespace app::preview {

namespace errors = service::errors;
namespace json = service::json;
using service::Context;

// An empty object takes the same decoding path as given settings, so a document without "settings"
// behaves like one with an empty member.
OfflinePeers::OfflinePeers() { DecodeSettings(json::Object{}); }

void OfflinePeers::DecodeSettings(const json::Value& settings) {
  // Both are reset because Parse decodes a second time after the constructor; neither values nor
  // an error of the first decoding may survive.
  settings_ = {};
  settings_err_ = {};
  if (auto err = json::FromValue(settings, settings_)) settings_err_ = errors::Errorf("offline settings: {}", err.Text());
}

errors::Result<std::unique_ptr<OfflinePeers>> OfflinePeers::Parse(const std::string& text) {
  json::Value doc;
  if (auto err = json::Unmarshal(text, doc)) return {nullptr, errors::Errorf("--records: {}", err.Text())};
  if (!doc.IsObject()) return {nullptr, errors::Errorf("--records: the document is {}, not an object", doc.KindName())};
  // Filled through a local owner, so an early error return below destroys the half-built object
  // and the caller gets nullptr.
  auto peers = std::make_unique<OfflinePeers>();
  for (const auto& [key, member] : doc.AsObject()) {
    // Name and kind are tested together, so a known name of the wrong kind falls through to the
    // name-only branch near the end. A "users" member holding an object is thus reported by its
    // kind, not as unknown.
    if (key == "records" && member.IsObject()) {
      peers->records_ = member.AsObject();
    } else if (key == "systemVariables" && member.IsArray()) {
      peers->system_variables_ = member.AsArray();
    } else if (key == "users" && member.IsArray()) {
      for (size_t i = 0; i < member.AsArray().size(); ++i) {
        const json::Value& user = member.AsArray()[i];
        if (!user.IsObject()) {
          // Positions in the message count from 1: the first element, i = 0, is reported as
          // element 1.
          return {nullptr, errors::Errorf("--records: \"users\" element {} is {}, not an object", i + 1,
                                          user.KindName())};
        }
      }
      peers->users_ = member.AsArray();
    } else if (key == "settings" && member.IsObject()) {
      peers->DecodeSettings(member);
    } else if (key == "records" || key == "systemVariables" || key == "users" || key == "settings") {
      return {nullptr, errors::Errorf("--records: \"{}\" is {}", key, member.KindName())};
    } else {
      return {nullptr, errors::Errorf("--records: unknown member \"{}\"", key)};
    }
  }
  return {std::move(peers), {}};
}

void OfflinePeers::Note(std::string text) {
  std::lock_guard lk(mu_);
  // Search and insertion share one lock, so two threads cannot both add the same text. Ten
  // unfiltered user queries leave a single note.
  if (std::find(notes_.begin(), notes_.end(), text) == notes_.end()) notes_.push_back(std::move(text));
}

std::vector<std::string> OfflinePeers::Notes() const {
  std::lock_guard lk(mu_);
  // The copy is made while the lock is held, so the caller's list is unaffected by later notes.
  return notes_;
}

errors::Error OfflinePeers::Find(const std::string& table, const std::string& id, json::Value* result) {
  // Table "node" and id "n1" look up "node/n1". A missing record is an error and leaves the result
  // untouched; a null result pointer just checks that the record exists.
  const std::string key = table + "/" + id;
  const json::Value* record = records_.Find(key);
  if (!record) return errors::Errorf("offline: no record \"{}\" in the records file", key);
  if (result) *result = *record;
  return {};
}

errors::Error OfflinePeers::FindNodeById(const Context&, service::api::Headers&, const std::string& id,
                                         json::Value* result) {
  return Find("node", id, result);
}

errors::Error OfflinePeers::FindUserById(const Context&, service::api::Headers&, const std::string& id,
                                         json::Value* result) {
  return Find("user", id, result);
}

errors::Error OfflinePeers::FindModelById(const Context&, service::api::Headers&, const std::string& id,
                                          json::Value* result) {
  return Find("model", id, result);
}

errors::Error OfflinePeers::FindDepartmentById(const Context&, service::api::Headers&, const std::string& id,
                                               json::Value* result) {
  return Find("department", id, result);
}

errors::Error OfflinePeers::FindSystemVariableQuery(const Context&, service::api::Headers&, const json::Value& query,
                                                    json::Value* result) {
  // The template asks for one uid: {"filter": {"uid": "<uid>"}, ...}.
  const json::Value* filter = query.Find("filter");
  const json::Value* uid = filter ? filter->Find("uid") : nullptr;
  json::Array out;
  for (const auto& v : system_variables_) {
    // Without a uid in the query every variable is returned. With one, variables lacking a "uid"
    // are skipped, and no match gives an empty list rather than an error.
    if (!uid || (v.Find("uid") && *v.Find("uid") == *uid)) out.push_back(v);
  }
  if (result) *result = json::Value(std::move(out));
  return {};
}

errors::Error OfflinePeers::FindUserQuery(const Context&, service::api::Headers&, const json::Value& query,
                                          json::Value* result) {
  const json::Value* filter = query.Find("filter");
  const json::Value* id = filter ? filter->Find("_id") : nullptr;
  const json::Value* in = id ? id->Find("$in") : nullptr;
  json::Array out;
  // An empty "$in" list still takes this branch and finds nobody; only a missing or non-list "$in"
  // falls back to all users.
  if (in && in->IsArray()) {
    // Users in the order of the records file, as a platform query would list them.
    for (const auto& u : users_) {
      const json::Value* uid = u.Find("id");
      // Walking the users rather than the ids means a repeated id does not repeat its user: "$in"
      // of u2, u1, u2 over a file listing u1, u2 yields u1, u2. Unknown ids are silently left out.
      if (uid && std::find(in->AsArray().begin(), in->AsArray().end(), *uid) != in->AsArray().end()) {
        out.push_back(u);
      }
    }
  } else {
    Note("offline: the user filter is not applied; every user of the records file is taken as found (" +
         std::to_string(users_.size()) + ")");
    out = users_;
  }
  if (result) *result = json::Value(std::move(out));
  return {};
}

errors::Result<service::cache::entity::Setting> OfflinePeers::ProjectSettings(const Context&, const std::string&) {
  // Checked first, so whatever a failed decoding left in settings_ is not handed out.
  if (settings_err_) return {{}, settings_err_};
  return {settings_, {}};
}

}  // namespace app::preview
