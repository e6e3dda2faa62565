#include "app/notify/notify_task.h"

#include <map>
#include <utility>

#include "service/json/json.h"
#include "service/logger/logger.h"

namespace app::notify {

namespace errors = service::errors;
namespace json = service::json;
namespace logger = service::logger;
using service::Context;

namespace {

// "%+v" of a value in the debug records: its JSON form.
std::string Describe(const json::Value& v) {
  auto text = json::Marshal(v);
  return text.err ? std::string("<") + v.KindName() + ">" : text.value;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace

std::string Notification::JoinedIds() const {
  std::string joined;
  for (const auto& id : dingtalk_ids) {
    if (!joined.empty()) joined += ",";
    joined += id;
  }
  return joined;
}

NotifyTask::NotifyTask(service::api::UserDirectory& users, service::cache::SettingsSource& settings,
                       dingtalk::Sender& sender)
    : users_(users), settings_(settings), sender_(sender) {}

errors::Result<Notification> NotifyTask::Prepare(const Context& ctx, const std::string& project,
                                                 const json::Value& config) {
  Notification n;
  // A configuration that is JSON null is no configuration: it must fail the
  // job rather than complete it with nobody told.
  if (config.IsNull()) return {{}, errors::Plain("转换格式错误: src cannot be nil")};
  if (auto err = json::CopyByJson(&n.task, &config)) return {{}, errors::Errorf("转换格式错误: {}", err.Text())};

  // Read once per job, before anyone is looked up; the send uses the same record.
  auto settings = settings_.ProjectSettings(ctx, project);
  if (settings.err) return {{}, errors::Errorf("获取系统配置缓存失败:{}", settings.err.Text())};
  n.app = settings.value.Dingtalk;

  n.title = n.task.Title.empty() ? std::string("无题") : n.task.Title;
  n.content = ReplaceAll(n.task.Content, "\\n", "<br>");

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
  n.user_query = json::Object{{"filter", std::move(filter)}, {"project", json::Object{{"id", 1}, {"dduserid", 1}}}};
  json::Value answer;
  errors::Error err = users_.FindUserQuery(ctx, headers, n.user_query, &answer);
  // The answer must be a list of user records; anything else is an error,
  // never an empty list.
  if (!err) err = json::FromValue(answer, n.users);
  if (err) {
    logger::WithContext(ctx).Errorf("查询用户列表失败:{}", err.Text());
    return err;
  }
  logger::WithContext(ctx).Debugf("userInfoListRaw:{}\n", Describe(answer));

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
  // Empty DingTalk ids are left out, so the joined list never holds an empty place.
  for (const auto& id : id_list) {
    const json::Value* dd = by_id[id]->Find("dduserid");
    if (dd == nullptr || !dd->IsString() || dd->AsString().empty()) continue;
    n.dingtalk_ids.push_back(dd->AsString());
  }
  return {};
}

errors::Result<dingtalk::SendReceipt> NotifyTask::Send(const Context& ctx, const std::string& project,
                                                       const Notification& n) {
  if (n.Empty()) return {};
  const std::string joined = n.JoinedIds();
  auto sent = sender_.SendMarkdown(ctx, project, n.app, json::Value(n.title), json::Value(n.content), joined);
  if (sent.err) return {{}, errors::Errorf("以钉钉通知的方式发送报警信息给多个用户失败:{}", sent.err.Text())};
  if (logger::Enabled(logger::Level::Debug)) {
    json::Object record{{"dduserid", joined}, {"content", n.content}, {"title", n.title}};
    record.SetRecord(true);
    logger::WithContext(ctx).Debugf("以钉钉通知的方式发送报警信息给多个用户成功:{}",
                                    Describe(json::Value(std::move(record))));
  }
  return sent;
}

errors::Error NotifyTask::Handle(const Context& ctx, const std::string& project, const json::Value& config) {
  auto prepared = Prepare(ctx, project, config);
  if (prepared.err) return prepared.err;
  return Send(ctx, project, prepared.value).err;
}

}  // namespace app::notify
