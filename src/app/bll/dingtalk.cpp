// The DingTalk task handler: recipients, their DingTalk ids, one markdown
// work notification.
#include "app/bll/dingtalk.h"

#include <map>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/entity/entity.h"
#include "service/api/client.h"
#include "service/cache/cache.h"
#include "service/json/json.h"
#include "service/logger/logger.h"

namespace app::bll {

namespace errors = service::errors;
namespace json = service::json;
namespace logger = service::logger;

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

app::dingtalk::Client& Dingtalk::DingTalk() {
  if (DingTalkClient) return *DingTalkClient;
  static app::dingtalk::Client fallback{app::dingtalk::Options{}};
  return fallback;
}

service::zeebe::Handler Dingtalk::DingtalkHandler(const service::Context& ctx) {
  return [this, ctx](const std::string& project, json::Value& config) { return HandleDingtalk(ctx, project, config); };
}

errors::Result<std::optional<json::Object>> Dingtalk::HandleDingtalk(const service::Context& ctx,
                                                                     const std::string& project,
                                                                     json::Value& config) {
  using Result = errors::Result<std::optional<json::Object>>;

  entity::DingtalkHandlerConfig cfg;
  if (auto err = json::CopyByJson(&cfg, &config)) {
    return Result{{}, errors::Errorf("转换格式错误: {}", err.Text())};
  }

  // Read once up front so that a project without readable settings fails
  // before anyone is looked up; the DingTalk client reads them again.
  if (!DingtalkModel || !DingtalkModel->RedisDB) {
    return Result{{}, errors::Plain("获取系统配置缓存失败:redis client not set")};
  }
  auto& rdb = *DingtalkModel->RedisDB;
  const auto& mongo = DingtalkModel->DB;
  service::cache::entity::Setting setting;
  if (auto err = service::cache::Get(ctx, rdb, mongo, project, setting)) {
    return Result{{}, errors::Errorf("获取系统配置缓存失败:{}", err.Text())};
  }

  json::Object filter;
  if (cfg.SelectTyp == kSelectFilter) {
    auto built = BuildUserFilter(cfg.Query);
    if (built.err) return Result{{}, built.err};
    filter = std::move(built.value);
  } else {
    if (cfg.Users.empty()) {
      logger::Debugf("记录选择长度为0");
      return Result{};
    }
    json::Array ids;
    ids.reserve(cfg.Users.size());
    for (const auto& u : cfg.Users) ids.emplace_back(u.ID);
    filter = json::Object{{"_id", json::Object{{"$in", std::move(ids)}}}};
  }

  if (!APIClient) return Result{{}, errors::Plain("查询用户列表失败:api client not set")};
  service::api::Headers headers{{"x-request-project", project}};
  const json::Value query = json::Object{{"filter", std::move(filter)},
                                         {"project", json::Object{{"id", 1}, {"dduserid", 1}}}};
  json::Value users;
  if (auto err = APIClient->FindUserQuery(ctx, headers, query, &users)) {
    logger::Errorf("查询用户列表失败:{}", err.Text());
    return Result{{}, err};
  }

  // Index by identifier: a later record with the same id replaces the
  // earlier one, while the id list keeps every occurrence.
  std::map<std::string, const json::Value*> by_id;
  std::vector<std::string> id_list;
  if (users.IsArray()) {
    for (const auto& user : users.AsArray()) {
      const json::Value* id = user.Find("id");
      if (id == nullptr || !id->IsString()) continue;
      by_id[id->AsString()] = &user;
      id_list.push_back(id->AsString());
    }
  }
  logger::Debugf("userInfoListRaw:{}\n", Describe(users));

  // Join the DingTalk ids with ",", leaving out every empty id so that the
  // list never holds an empty place.
  std::string joined;
  for (const auto& id : id_list) {
    const json::Value* dd = by_id[id]->Find("dduserid");
    if (dd == nullptr || !dd->IsString() || dd->AsString().empty()) continue;
    if (!joined.empty()) joined += ",";
    joined += dd->AsString();
  }

  const std::string title = cfg.Title.empty() ? std::string("无题") : cfg.Title;
  const std::string content = ReplaceAll(cfg.Content, "\\n", "<br>");
  json::Object record{{"dduserid", joined}, {"content", content}, {"title", title}};
  record.SetRecord(true);

  if (joined.empty()) return Result{};

  if (auto err = DingTalk().SendDingTalkMarkdownMsg(ctx, rdb, mongo, project, json::Value(title),
                                                    json::Value(content), joined)) {
    return Result{{}, errors::Errorf("以钉钉通知的方式发送报警信息给多个用户失败:{}", err.Text())};
  }
  logger::Debugf("以钉钉通知的方式发送报警信息给多个用户成功:{}", Describe(json::Value(std::move(record))));
  return Result{};
}

}  // namespace app::bll
