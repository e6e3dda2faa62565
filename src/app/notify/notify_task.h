// The notification step of a DingTalk task: the resolved task configuration
// in, one DingTalk markdown work notification to the chosen users out.
//
//   configuration -> the project's settings (read once per job)
//   -> recipients: the user list, or the user filter (user_filter.h)
//   -> the platform's user query -> their DingTalk ids -> one send.
//
// Prepare does everything up to the send, so a preview can show what a job
// would send; Handle is Prepare and then the send.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/dingtalk/sender.h"
#include "app/notify/delivery_ledger.h"
#include "app/entity/entity.h"
#include "service/api/user_directory.h"
#include "service/cache/settings_source.h"
#include "service/core/context.h"
#include "service/errors/result.h"
#include "service/json/value.h"

namespace app::notify {

// The text of "selectType" that selects filter mode (the 12 UTF-8 bytes of
// "范围筛选", compared exactly).
inline constexpr const char* kSelectFilter = "范围筛选";

// What a job would send.
struct Notification {
  entity::DingtalkHandlerConfig task;  // the task configuration as decoded
  bool filter_mode = false;
  // The user query sent to the platform (null when users mode had no users).
  service::json::Value user_query;
  // The platform's answer: the user records in the order they came.
  std::vector<service::json::Object> users;
  // The recipients' DingTalk ids in first-seen order, each once, empty ones
  // left out.
  std::vector<std::string> dingtalk_ids;
  std::string title;    // "无题" for an empty title
  std::string content;  // "\n" written as backslash + n becomes "<br>"
  dingtalk::AppCredentials app;  // the project's DingTalk application

  // The ids joined with ",": DingTalk's userid_list.
  std::string JoinedIds() const;
  // The ids in sends of at most `per_send` each (userid_list has a limit per call).
  std::vector<std::vector<std::string>> Batches(size_t per_send) const;
  // Nothing to send: no users chosen, or none with a DingTalk id.
  bool Empty() const { return dingtalk_ids.empty(); }
};

struct NotifyOptions {
  size_t max_recipients_per_send = 100;  // DingTalk documents at most 100 ids in userid_list per call
  // How long a run's claim on a notification lives: the job's budget and a margin.
  std::chrono::milliseconds claim_lease{15000};
};

class NotifyTask {
 public:
  // The peers outlive the task; all are safe for concurrent use. Without a
  // ledger every run sends (the preview has none and never sends).
  NotifyTask(service::api::UserDirectory& users, service::cache::SettingsSource& settings, dingtalk::Sender& sender,
             DeliveryLedger* ledger = nullptr, NotifyOptions options = {});

  // Decodes the configuration, reads the project's settings and finds the
  // recipients. Errors: "转换格式错误: %s"; in filter mode, given the
  // configuration as `written` before templating, CheckFilterOperators'; "获取系统配置缓存失败:%s"; the
  // filter's; the user query's, unchanged (logged as "查询用户列表失败:%s"),
  // or "HTTP <status>" when the platform refused without a body.
  service::errors::Result<Notification> Prepare(const service::Context& ctx, const std::string& project,
                                                const service::json::Value& config,
                                                const service::json::Value* written = nullptr);

  // Sends a prepared notification of the job `job` (nothing when it is
  // empty): each batch once, whatever happens between the runs of the job
  // (delivery_ledger.h). Errors: "以钉钉通知的方式发送报警信息给多个用户失败:%s"
  // (the send's error; marked transient when worth another try);
  // "钉钉发送结果未知: ..." when an earlier or this send may or may not have
  // arrived; "钉钉通知正在由另一次执行发送" (transient) when another run holds
  // the claim; "钉钉发送记录错误: %s" when the ledger cannot be used.
  service::errors::Error Send(const service::Context& ctx, const std::string& job, const std::string& project,
                              const Notification& notification);

  // Prepare, then Send.
  service::errors::Error Handle(const service::Context& ctx, const std::string& job, const std::string& project,
                                const service::json::Value& config);

 private:
  service::errors::Error FindRecipients(const service::Context& ctx, const std::string& project, Notification& n);
  // One batch to DingTalk, with its delivery record written to the log.
  service::errors::Result<dingtalk::SendReceipt> SendBatch(const service::Context& ctx, const std::string& job,
                                                           const std::string& project, const Notification& n,
                                                           const std::vector<std::string>& ids);

  service::api::UserDirectory& users_;
  service::cache::SettingsSource& settings_;
  dingtalk::Sender& sender_;
  DeliveryLedger* ledger_;
  const NotifyOptions options_;
};

// Decodes the task configuration from its resolved value, accepting and
// refusing exactly what decoding its JSON text would (json::CopyByJson, whose
// error texts it returns), without writing and reading that text when the
// value is plain JSON (task_config.cpp).
service::errors::Error DecodeTaskConfig(const service::json::Value& config, entity::DingtalkHandlerConfig& out);

// The operators of a user filter are the task designer's: the configuration
// as written spells each one. A value that templating put where the written
// configuration has a text (a variable, a platform record, a script's
// result) must not carry an operator key ("$..." or "@#$...") unless that
// text spells the key out itself (a script that writes "@#$gte"): a form
// field holding {"$ne": null} would otherwise ask for every user. `written`
// is the configuration before templating, `resolved` after. Error:
// "用户筛选条件错误: <member> 的变量值带有操作符 "<key>"" (member: its
// dotted path in the configuration, e.g. query.filter.name).
service::errors::Error CheckFilterOperators(const service::json::Value& written, const service::json::Value& resolved);

// The user filter of a filter-mode task (user_filter.cpp): operator keys
// written "@#$..." get their "$" back (everywhere in the query, values
// included); the "filter" member when it is an object, else the whole query;
// "createTime" texts at the top level and in the objects of a top-level "$or"
// become time ranges:
//  - the eight period words ("今天", "昨天", "明天", "本周", "上周", "今年",
//    "去年", "明年") -> {"$gte": start, "$lt": end};
//  - a date ("2021-05-01") -> the range of that local day;
//  - a date with a time (any shape FormatTimeFormat knows) -> that point in time;
//  - an operator object ({"$gte": "今天"}, {"$lt": "2021-05-01 08:00:00"}):
//    each of "$gte", "$gt", "$lt", "$lte" whose value is such a text gets the
//    matching bound: "$gte"/"$lt" the start of the period, "$gt" becomes
//    "$gte" the period's end and "$lte" becomes "$lt" the period's end (a
//    point in time is its own start and end and keeps its operator);
//  - anything else stays as it came.
// Every word of one filter is read against one reading of the clock.
// Points in time are written as RFC 3339 texts with the local offset
// (2021-05-01T00:00:00+08:00). Encoding or decoding failures are logged
// ("流程中序列化过滤参数失败:%s" / "流程中解序列化过滤参数失败:%s") and
// returned unchanged.
service::errors::Result<service::json::Object> BuildUserFilter(const service::json::Object& query);

}  // namespace app::notify
