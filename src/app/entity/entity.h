// Records of the DingTalk task: the task configuration as the process model
// carries it, and the replies of the DingTalk open API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/json/record.h"
#include "service/json/value.h"

namespace app::entity {

// An identifier with a display name, as the process designer stores picked
// users, departments and roles.
struct GeneralIDName {
  std::string ID;
  std::string Name;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("name", Name);
  }
};

// Configuration of one DingTalk notification task.
struct DingtalkHandlerConfig {
  std::string Content;                    // message text (markdown)
  std::string Title;                      // message title
  std::vector<GeneralIDName> Users;       // the chosen users (users mode)
  std::vector<GeneralIDName> Department;  // not used for choosing recipients
  std::vector<GeneralIDName> Role;        // not used for choosing recipients
  std::string SendTo;                     // not used
  std::string SelectType;                 // "范围筛选" selects filter mode
  service::json::Object Query;            // the user query (filter mode)

  template <class V>
  void Fields(V& v) {
    v("content", Content);
    v("title", Title);
    v("users", Users);
    v("department", Department);
    v("role", Role);
    v("sendTo", SendTo);
    v("selectType", SelectType);
    v("query", Query);
  }
};

// Reply of DingTalk's "/gettoken".
struct AccessTokenResponse {
  std::string AccessToken;
  int64_t Expires = 0;  // seconds; not trusted: tokens are kept kTokenLifetime
  double ErrorCode = 0;
  std::string ErrorMsg;
  service::json::Value SubCode;  // detail of errcode 88, when given
  std::string SubMsg;

  template <class V>
  void Fields(V& v) {
    v("access_token", AccessToken);
    v("expires_in", Expires);
    v("errcode", ErrorCode);
    v("errmsg", ErrorMsg);
    v("sub_code", SubCode);
    v("sub_msg", SubMsg);
  }
};

// Reply of DingTalk's asynchronous work-notification send.
struct SendMsgResponse {
  double ErrorCode = 0;
  std::string ErrorMsg;
  service::json::Value TaskID;     // a number in DingTalk's answers; kept as given
  service::json::Value SubCode;    // detail of errcode 88 (text in DingTalk's answers; kept as given)
  std::string SubMsg;              // text of sub_code
  std::string RequestID;           // DingTalk's id of the request (for DingTalk support)

  template <class V>
  void Fields(V& v) {
    v("errcode", ErrorCode);
    v("errmsg", ErrorMsg);
    v("task_id", TaskID);
    v("sub_code", SubCode);
    v("sub_msg", SubMsg);
    v("request_id", RequestID);
  }
};

}  // namespace app::entity
