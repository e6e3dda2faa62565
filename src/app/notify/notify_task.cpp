#include "app/notify/notify_task.h"

#include <fmt/format.h>

#include <map>
#include <random>
#include <set>
#include <utility>

#include "service/api/status_error.h"
#include "service/core/text.h"
#include "service/http/client.h"
#include "service/json/json.h"
#include "service/logger/logger.h"

namespace app::notify {

namespace errors = service::errors;
namespace json = service::json;
namespace logger = service::logger;
using service::Context;

namespace {

// The context for the delivery records of a send that happened: the job's
// own, or a short one of their own when the job's budget is (nearly) spent,
// so that a send that went out is recorded as sent.
Context RecordContext(const Context& ctx) {
  auto left = ctx.Remaining();
  if (ctx.Err() || (left && *left < std::chrono::milliseconds(1000))) {
    return Context::Background().WithTimeout(std::chrono::milliseconds(3000));
  }
  return ctx;
}

// A name for one run of a job, unique across runs and instances.
std::string NewRunId() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", gen(), gen());
}

// The fields of a user record the notification needs.
const json::Object kUserFields{{"id", 1}, {"dduserid", 1}};

// The user query travels in the request's URL, which web servers cut at a
// few kilobytes (8 kB is common): a list of some hundred users was refused
// with a bodiless 414. A longer list is asked for in parts, each id once,
// and the answers are put together in the order of the parts.
constexpr size_t kIdsPerUserQuery = 100;

errors::Error FindUsersInParts(const Context& ctx, service::api::UserDirectory& directory,
                               service::api::Headers& headers, const std::vector<entity::GeneralIDName>& users,
                               json::Value* answer) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& u : users) {
    if (seen.insert(u.ID).second) ids.push_back(u.ID);
  }
  json::Array all;
  for (size_t first = 0; first < ids.size(); first += kIdsPerUserQuery) {
    const size_t end = std::min(ids.size(), first + kIdsPerUserQuery);
    json::Array part(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.begin() + static_cast<std::ptrdiff_t>(end));
    const json::Value query =
        json::Object{{"filter", json::Object{{"_id", json::Object{{"$in", std::move(part)}}}}}, {"project", kUserFields}};
    json::Value got;
    if (auto err = directory.FindUserQuery(ctx, headers, query, &got)) return err;
    // Anything but a list is the caller's to refuse, as for one query.
    if (!got.IsArray()) {
      *answer = std::move(got);
      return {};
    }
    for (auto& user : got.AsArray()) all.push_back(std::move(user));
  }
  *answer = json::Value(std::move(all));
  return {};
}

}  // namespace

std::vector<std::vector<std::string>> Notification::Batches(size_t per_send) const {
  if (per_send == 0) per_send = 1;
  std::vector<std::vector<std::string>> out;
  for (size_t i = 0; i < dingtalk_ids.size(); i += per_send) {
    out.emplace_back(dingtalk_ids.begin() + static_cast<std::ptrdiff_t>(i),
                     dingtalk_ids.begin() + static_cast<std::ptrdiff_t>(std::min(dingtalk_ids.size(), i + per_send)));
  }
  return out;
}

std::string Notification::JoinedIds() const {
  std::string joined;
  for (const auto& id : dingtalk_ids) {
    if (!joined.empty()) joined += ",";
    joined += id;
  }
  return joined;
}

NotifyTask::NotifyTask(service::api::UserDirectory& users, service::cache::SettingsSource& settings,
                       dingtalk::Sender& sender, DeliveryLedger* ledger, NotifyOptions options)
    : users_(users), settings_(settings), sender_(sender), ledger_(ledger), options_(options) {}

errors::Result<Notification> NotifyTask::Prepare(const Context& ctx, const std::string& project,
                                                 const json::Value& config, const json::Value* written) {
  Notification n;
  // A configuration that is JSON null is no configuration: it must fail the
  // job rather than complete it with nobody told.
  if (config.IsNull()) return {{}, errors::Plain("转换格式错误: src cannot be nil")};
  if (auto err = DecodeTaskConfig(config, n.task)) return {{}, errors::Errorf("转换格式错误: {}", err.Text())};
  if (written && n.task.SelectType == kSelectFilter) {
    if (auto err = CheckFilterOperators(*written, config)) return {{}, err};
  }

  // Read once per job, before anyone is looked up; the send uses the same record.
  auto settings = settings_.ProjectSettings(ctx, project);
  if (settings.err) return {{}, errors::Wrapf(settings.err, "获取系统配置缓存失败:{}", settings.err.Text())};
  n.app = settings.value.Dingtalk;

  n.title = n.task.Title.empty() ? std::string("无题") : n.task.Title;
  n.content = service::text::ReplaceAll(n.task.Content, "\\n", "<br>");

  if (auto err = FindRecipients(ctx, project, n)) return {{}, err};
  return {std::move(n), {}};
}

errors::Error NotifyTask::FindRecipients(const Context& ctx, const std::string& project, Notification& n) {
  json::Object filter;
  n.filter_mode = n.task.SelectType == kSelectFilter;
  if (n.filter_mode) {
    auto built = BuildUserFilter(n.task.Query);
    if (built.err) return built.err;
    filter = std::move(built.value);
  } else {
    if (n.task.Users.empty()) {
      logger::WithContext(ctx).Debugf("记录选择长度为0");
      return {};
    }
    json::Array ids;
    ids.reserve(n.task.Users.size());
    for (const auto& u : n.task.Users) ids.emplace_back(u.ID);
    filter = json::Object{{"_id", json::Object{{"$in", std::move(ids)}}}};
  }

  service::api::Headers headers{{"x-request-project", project}};
  n.user_query = json::Object{{"filter", std::move(filter)}, {"project", kUserFields}};
  json::Value answer;
  errors::Error err = n.filter_mode || n.task.Users.size() <= kIdsPerUserQuery
                          ? users_.FindUserQuery(ctx, headers, n.user_query, &answer)
                          : FindUsersInParts(ctx, users_, headers, n.task.Users, &answer);
  // The answer must be a list of user records; anything else is an error,
  // never an empty list.
  if (!err) err = json::FromValue(answer, n.users);
  if (const auto* refused = err.As<service::api::StatusError>(); refused != nullptr && err.Text().empty()) {
    // Refused without a body (an expired service token, a gateway in front):
    // the status is what tells the operator what went wrong.
    err = errors::Wrapf(err, "HTTP {}", refused->Status());
  }
  if (err) {
    logger::WithContext(ctx).Errorf("查询用户列表失败:{}", err.Text());
    return err;
  }
  // The answer is written out only when debug records are kept.
  if (logger::Enabled(logger::Level::Debug)) {
    logger::WithContext(ctx).Debugf("userInfoListRaw:{}\n", json::Compact(answer));
  }

  // Index by identifier: a later record with the same id replaces the
  // earlier one, while the id list keeps every occurrence.
  std::map<std::string, const json::Object*> by_id;
  std::vector<std::string> id_list;
  for (const auto& user : n.users) {
    const json::Value* id = user.Find("id");
    if (id == nullptr || !id->IsString()) continue;
    by_id[id->AsString()] = &user;
    id_list.push_back(id->AsString());
  }
  // Each DingTalk id once, in first-seen order; empty ones are left out, so
  // the joined list never holds an empty place.
  std::set<std::string> seen;
  std::set<std::string> without_seen;
  std::string without;  // platform ids of the users without a DingTalk id
  for (const auto& id : id_list) {
    const json::Value* dd = by_id[id]->Find("dduserid");
    if (dd == nullptr || !dd->IsString() || dd->AsString().empty()) {
      if (without_seen.insert(id).second) without += (without.empty() ? "" : ",") + id;
      continue;
    }
    if (seen.insert(dd->AsString()).second) n.dingtalk_ids.push_back(dd->AsString());
  }
  // They are left out without failing the job; the log says who they are,
  // also when nobody at all is told and the job completes.
  if (!without.empty()) logger::WithContext(ctx).Warnf("用户没有钉钉id, 收不到钉钉通知: {}", without);
  if (!n.filter_mode) {
    std::set<std::string> missing_seen;
    std::string missing;  // ids asked for that the answer did not hold
    for (const auto& u : n.task.Users) {
      if (u.ID.empty() || by_id.count(u.ID) || !missing_seen.insert(u.ID).second) continue;
      missing += (missing.empty() ? "" : ",") + u.ID;
    }
    if (!missing.empty()) logger::WithContext(ctx).Warnf("用户查询未返回这些用户, 收不到钉钉通知: {}", missing);
  }
  return {};
}

errors::Result<dingtalk::SendReceipt> NotifyTask::SendBatch(const Context& ctx, const std::string& job,
                                                            const std::string& project, const Notification& n,
                                                            const std::vector<std::string>& ids) {
  std::string joined;
  for (const auto& id : ids) {
    if (!joined.empty()) joined += ",";
    joined += id;
  }
  auto sent = sender_.SendMarkdown(ctx, project, n.app, json::Value(n.title), json::Value(n.content), joined);
  if (sent.err) return sent;
  // The delivery record: DingTalk's task id traces a message that did not arrive.
  if (logger::Enabled(logger::Level::Info)) {
    logger::WithContext(ctx).Infof("钉钉通知已发送: job={} project={} agent_id={} recipients={} task_id={}", job,
                                   project, n.app.AgentID, ids.size(), sent.value.task_id);
  }
  if (logger::Enabled(logger::Level::Debug)) {
    json::Object record{{"dduserid", joined}, {"content", n.content}, {"title", n.title}};
    record.SetRecord(true);
    logger::WithContext(ctx).Debugf("以钉钉通知的方式发送报警信息给多个用户成功:{}",
                                    json::Compact(json::Value(std::move(record))));
  }
  return sent;
}

errors::Error NotifyTask::Send(const Context& ctx, const std::string& job, const std::string& project,
                               const Notification& n) {
  if (n.Empty()) return {};
  const auto batches = n.Batches(options_.max_recipients_per_send);
  auto failed = [](const errors::Error& err) {
    return errors::Wrapf(err, "以钉钉通知的方式发送报警信息给多个用户失败:{}", err.Text());
  };

  if (ledger_ == nullptr) {
    for (const auto& ids : batches) {
      if (auto sent = SendBatch(ctx, job, project, n, ids); sent.err) return failed(sent.err);
    }
    return {};
  }

  const std::string run = NewRunId();
  auto claim = ledger_->Acquire(ctx, job, run, options_.claim_lease);
  if (claim.err) return errors::Wrapf(claim.err, "钉钉发送记录错误: {}", claim.err.Text());
  DeliveryRecord record = std::move(claim.value.record);
  const auto result = claim.value.result;
  if (result == DeliveryLedger::ClaimResult::AlreadySent) {
    logger::WithContext(ctx).Infof("钉钉通知已由此前的执行发送，不再发送: job={}", job);
    return {};
  }
  if (result == DeliveryLedger::ClaimResult::HeldByOther) {
    // Two activations at once (a lock ran out): the other run finishes.
    return errors::Transient(errors::Plain("钉钉通知正在由另一次执行发送"));
  }
  if (result == DeliveryLedger::ClaimResult::OutcomeUnknown) {
    return errors::Errorf("钉钉发送结果未知: 第{}批: {}", record.unknown_batch + 1, record.reason);
  }

  bool lastSentHere = false;  // the last batch was sent by this run
  for (size_t i = 0; i < batches.size(); ++i) {
    const int batch = static_cast<int>(i);
    if (record.sent.count(batch)) continue;  // an earlier run sent it
    auto sent = SendBatch(ctx, job, project, n, batches[i]);
    if (sent.err) {
      if (sent.err.Is(service::http::OutcomeUnknown())) {
        // It may have arrived: no later run sends it blindly.
        record.state = DeliveryRecord::State::Unknown;
        record.unknown_batch = batch;
        record.reason = sent.err.Text();
        ledger_->Finish(RecordContext(ctx), job, record, run);
        return errors::Errorf("以钉钉通知的方式发送报警信息给多个用户失败:钉钉发送结果未知: {}", sent.err.Text());
      }
      ledger_->Release(RecordContext(ctx), job, run);
      return failed(sent.err);
    }
    record.sent[batch] = sent.value.task_id;
    if (i + 1 == batches.size()) {
      lastSentHere = true;  // recorded below, with the claim given up
      break;
    }
    if (auto err = ledger_->Save(RecordContext(ctx), job, record)) {
      // Sent but not recorded: a later run of this job would send again.
      logger::WithContext(ctx).Warnf("钉钉发送记录错误: job={} 第{}批: {}", job, batch + 1, err.Text());
    }
  }
  // Every batch was sent by this run or an earlier one.
  record.state = DeliveryRecord::State::Sent;
  if (auto err = ledger_->Finish(RecordContext(ctx), job, record, run)) {
    if (lastSentHere) {
      // Sent but not recorded: a later run of this job would send again.
      logger::WithContext(ctx).Warnf("钉钉发送记录错误: job={} 第{}批: {}", job, batches.size(), err.Text());
    } else {
      logger::WithContext(ctx).Warnf("钉钉发送记录错误: job={}: {}", job, err.Text());
    }
  }
  return {};
}

errors::Error NotifyTask::Handle(const Context& ctx, const std::string& job, const std::string& project,
                                 const json::Value& config) {
  auto prepared = Prepare(ctx, project, config);
  if (prepared.err) return prepared.err;
  return Send(ctx, job, project, prepared.value);
}

}  // namespace app::notify
