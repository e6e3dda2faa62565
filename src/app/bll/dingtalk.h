// The DingTalk business object: it owns the job worker (JobHandler,
// handleJob: job_worker.cpp) and carries out DingTalk tasks (the task
// handler: dingtalk.cpp), choosing the recipients either from the task's user
// list or from its user query (filter.cpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/dingtalk/dingtalk.h"
#include "app/model/model.h"
#include "service/core/context.h"
#include "service/errors/result.h"
#include "service/json/value.h"
#include "service/zeebe/handler.h"
#include "service/zeebe/job.h"

namespace service::api {
class Client;
}
namespace service::zeebe {
class Client;
class JobClient;
}  // namespace service::zeebe
namespace app::bll {

// The text of "selectType" that selects filter mode (the 12 UTF-8 bytes of
// "范围筛选", compared exactly).
inline constexpr const char* kSelectFilter = "范围筛选";

class Dingtalk {
 public:
  // The data-model object: its DB (MongoDB) and RedisDB connections are
  // handed to the settings cache and the DingTalk client.
  std::shared_ptr<app::model::Dingtalk> DingtalkModel;
  // The engine client the job worker polls with.
  std::shared_ptr<service::zeebe::Client> ZbcClient;
  // The platform API client: template lookups and the user query.
  std::shared_ptr<service::api::Client> APIClient;
  // The DingTalk open-platform client (its base address comes from the
  // configuration). When unset, a client for https://oapi.dingtalk.com is used.
  std::shared_ptr<app::dingtalk::Client> DingTalkClient;

  // Opens the job worker for the configured job type; returns the function
  // that closes it and waits until no handler runs any more.
  std::function<void()> JobHandler();
  // Runs one activated job under a fresh 10-second context.
  void handleJob(service::zeebe::JobClient& client, const service::zeebe::ActivatedJob& job);

  // The DingTalk task handler for one job, bound to this object and to the
  // job's context (whose deadline also bounds the DingTalk requests).
  service::zeebe::Handler DingtalkHandler(const service::Context& ctx);

  // The task itself: configuration in, no result; the error fails the job.
  service::errors::Result<std::optional<service::json::Object>> HandleDingtalk(const service::Context& ctx,
                                                                               const std::string& project,
                                                                               service::json::Value& config);

 private:
  app::dingtalk::Client& DingTalk();
};

// The user filter of a filter-mode task: operator keys written "@#$..." get
// their "$" back (everywhere in the query, values included); the "filter"
// member when it is an object, else the whole query; "createTime" texts at the
// top level and in the objects of a top-level "$or" become time ranges:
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
// Points in time are written as RFC 3339 texts with the local offset
// (2021-05-01T00:00:00+08:00). Encoding or decoding failures are logged
// ("流程中序列化过滤参数失败:%s" / "流程中解序列化过滤参数失败:%s") and
// returned unchanged.
service::errors::Result<service::json::Object> BuildUserFilter(const service::json::Object& query);

}  // namespace app::bll
