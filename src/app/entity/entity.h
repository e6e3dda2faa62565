// Records of the DingTalk task: the task configuration as the process model
// carries it, and the replies of the DingTalk open API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/cache/entity/setting.h"
#include "service/json/record.h"
#include "service/json/value.h"

namespace app::entity {

// An identifier with a display name, as the process designer stores picked
// users, departments and roles (the platform's one record of that form).
using service::cache::entity::GeneralIDName;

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

// One recipient DingTalk refused to notify, with its reason code
// ("forbidden_list" of the send result).
struct SendForbidden {
  service::json::Value Code;  // e.g. "143103": too many identical messages
  service::json::Value Count;
  std::string UserID;

  template <class V>
  void Fields(V& v) {
    v("code", Code);
    v("count", Count);
    v("userid", UserID);
  }
};

// Per-recipient outcome of an asynchronous send.
struct SendResult {
  std::vector<std::string> InvalidUserIDs;    // no such DingTalk user
  std::vector<std::string> ForbiddenUserIDs;  // refused by DingTalk's sending limits
  std::vector<std::string> FailedUserIDs;     // delivery failed
  std::vector<std::string> ReadUserIDs;
  std::vector<std::string> UnreadUserIDs;
  std::vector<SendForbidden> Forbidden;

  template <class V>
  void Fields(V& v) {
    v("invalid_user_id_list", InvalidUserIDs);
    v("forbidden_user_id_list", ForbiddenUserIDs);
    v("failed_user_id_list", FailedUserIDs);
    v("read_user_id_list", ReadUserIDs);
    v("unread_user_id_list", UnreadUserIDs);
    v("forbidden_list", Forbidden);
  }
};

// Reply of DingTalk's "getsendresult" for one asynchronous send.
struct SendResultResponse {
  double ErrorCode = 0;
  std::string ErrorMsg;
  service::json::Value SubCode;
  std::string SubMsg;
  SendResult Result;

  template <class V>
  void Fields(V& v) {
    v("errcode", ErrorCode);
    v("errmsg", ErrorMsg);
    v("sub_code", SubCode);
    v("sub_msg", SubMsg);
    v("send_result", Result);
  }
};

}  // namespace app::entity
