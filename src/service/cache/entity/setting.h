// The project settings record ("setting" table) and its sub-records, with the
// JSON keys of the stored form. Members a stored record has and these records
// do not name are ignored; members it lacks stay empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/json/record.h"

namespace service::cache::entity {

// An identifier with a display name: how the platform stores a reference
// to a record (picked users, departments, roles, models, nodes).
struct GeneralIDName {
  std::string ID;
  std::string Name;
  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("name", Name);
  }
};

// DingTalk application credentials of the project.
struct DingtalkApp {
  std::string AgentID;  // the application's agent id
  std::string AppKey;
  std::string AppSecret;  // secret: never logged
  template <class V>
  void Fields(V& v) {
    v("agentid", AgentID);
    v("appKey", AppKey);
    v("appSecret", AppSecret);
  }
};

struct WarningKind {
  std::string ID;
  std::string Name;
  bool Alert = false;
  bool Handle = false;
  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("name", Name);
    v("alert", Alert);
    v("handle", Handle);
  }
};

struct WarningFilter {
  std::string ID;
  std::string Name;
  std::vector<GeneralIDName> Model;
  std::vector<GeneralIDName> Node;
  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("name", Name);
    v("model", Model);
    v("node", Node);
  }
};

struct WarningSetting {
  bool WarnTag = false;
  std::string Audio;
  std::vector<entity::WarningKind> WarningKind;
  std::vector<entity::WarningFilter> WarningFilter;
  template <class V>
  void Fields(V& v) {
    v("warnTag", WarnTag);
    v("audio", Audio);
    v("warningkind", WarningKind);
    v("warningfilter", WarningFilter);
  }
};

struct Email {
  std::string Host;
  int64_t Port = 0;
  std::string From;
  std::vector<std::string> To;
  std::string Password;  // secret
  template <class V>
  void Fields(V& v) {
    v("host", Host);
    v("port", Port);
    v("from", From);
    v("to", To);
    v("password", Password);
  }
};

struct Wechat {
  std::string AppID;
  std::string Secret;  // secret
  template <class V>
  void Fields(V& v) {
    v("appid", AppID);
    v("secret", Secret);
  }
};

struct Sms {
  std::string AppKey;
  std::string AppSecret;  // secret
  template <class V>
  void Fields(V& v) {
    v("appKey", AppKey);
    v("appSecret", AppSecret);
  }
};

struct RectptionLoginPage {
  std::string ID;
  bool ShowCode = false;
  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("showCode", ShowCode);
  }
};

struct LoginDuration {
  int64_t Time = 0;
  template <class V>
  void Fields(V& v) {
    v("time", Time);
  }
};

struct LoginLimit {
  int64_t Count = 0;
  std::string Type;
  template <class V>
  void Fields(V& v) {
    v("count", Count);
    v("type", Type);
  }
};

struct Nodeconfig {
  std::vector<GeneralIDName> Nodekind;
  template <class V>
  void Fields(V& v) {
    v("nodekind", Nodekind);
  }
};

// The project settings. Only Dingtalk is used by this service.
struct Setting {
  std::string ID;
  std::string Name;
  WarningSetting Warning;
  entity::Email Email;
  entity::Wechat Wechat;
  std::string PropTag;
  bool OnlineCheck = false;
  DingtalkApp Dingtalk;
  entity::Sms Sms;
  entity::RectptionLoginPage Rectption_login_page;
  bool NotShowCode = false;
  bool NotShowCodeAdmin = false;
  entity::LoginDuration LoginDuration;
  entity::LoginLimit LoginLimit;
  entity::LoginLimit LoginLimitAdmin;
  entity::Nodeconfig Nodeconfig;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("name", Name);
    v("warning", Warning);
    v("email", Email);
    v("wechat", Wechat);
    v("propTag", PropTag);
    v("onlineCheck", OnlineCheck);
    v("dingtalk", Dingtalk);
    v("sms", Sms);
    v("rectption_login_page", Rectption_login_page);
    v("notShowCode", NotShowCode);
    v("notShowCodeAdmin", NotShowCodeAdmin);
    v("loginDuration", LoginDuration);
    v("loginLimit", LoginLimit);
    v("loginLimitAdmin", LoginLimitAdmin);
    v("nodeconfig", Nodeconfig);
  }
};

}  // namespace service::cache::entity
