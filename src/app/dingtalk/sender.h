// What the notification step needs of DingTalk: one markdown work
// notification sent with a project's application credentials. The open-API
// client implements it; tests put a fake behind it.
#pragma once

#include <string>

#include "service/cache/entity/setting.h"
#include "service/core/context.h"
#include "service/errors/result.h"
#include "service/json/value.h"

namespace app::dingtalk {

using AppCredentials = service::cache::entity::DingtalkApp;

// DingTalk's answer to an accepted send.
struct SendReceipt {
  std::string task_id;     // identifies the asynchronous send (empty when DingTalk gave none)
  std::string request_id{};  // DingTalk's id of the accepted request (empty when none came)
  int recipients = 0;      // user ids in the list sent
  // Times the message was POSTed: 2 when DingTalk rejected the cached access
  // token and the send was repeated with a new one (the first was not taken).
  int sends = 0;
};

class Sender {
 public:
  virtual ~Sender() = default;
  // Sends `title` and `text` as one markdown work notification from the
  // application `app` of `project` to the DingTalk users `userid_list` (ids
  // joined by ","). Ends at the context's deadline at the latest.
  virtual service::errors::Result<SendReceipt> SendMarkdown(const service::Context& ctx, const std::string& project,
                                                            const AppCredentials& app,
                                                            const service::json::Value& title,
                                                            const service::json::Value& text,
                                                            const std::string& userid_list) = 0;
};

}  // namespace app::dingtalk
