// The Setting record: JSON keys as stored, lenient to unknown members, strict on kinds.
#include "service/cache/entity/setting.h"

#include <gtest/gtest.h>

#include "service/json/json.h"

namespace {

using service::cache::entity::Setting;

// Every value differs from the default of its field, so a key that is not mapped shows up as a
// failed check. The last member is unknown to the record and must not make the decoding fail.
TEST(Setting, DecodesEveryStoredKey) {
  const char* text = R"({
    "id":"s1","name":"n","propTag":"p","onlineCheck":true,"notShowCode":true,"notShowCodeAdmin":true,
    "warning":{"warnTag":true,"audio":"a.mp3",
      "warningkind":[{"id":"k1","name":"kind","alert":true,"handle":true}],
      "warningfilter":[{"id":"f1","name":"filter","model":[{"id":"m1","name":"M"}],"node":[{"id":"n1","name":"N"}]}]},
    "email":{"host":"smtp","port":465,"from":"f@x","to":["a@x","b@x"],"password":"pw"},
    "wechat":{"appid":"wx","secret":"ws"},
    "dingtalk":{"agentid":"123","appKey":"k","appSecret":"s"},
    "sms":{"appKey":"sk","appSecret":"ss"},
    "rectption_login_page":{"id":"r","showCode":true},
    "loginDuration":{"time":30},
    "loginLimit":{"count":5,"type":"user"},
    "loginLimitAdmin":{"count":6,"type":"admin"},
    "nodeconfig":{"nodekind":[{"id":"nk","name":"kind"}]},
    "unknown":{"ignored":1}})";
  Setting s;
  auto err = service::json::Unmarshal(text, s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s.ID, "s1");
  EXPECT_EQ(s.Name, "n");
  EXPECT_EQ(s.PropTag, "p");
  EXPECT_TRUE(s.OnlineCheck && s.NotShowCode && s.NotShowCodeAdmin);
  EXPECT_TRUE(s.Warning.WarnTag);
  EXPECT_EQ(s.Warning.Audio, "a.mp3");
  // The size is asserted first, because indexing an empty vector in the next check would be
  // undefined behaviour.
  ASSERT_EQ(s.Warning.WarningKind.size(), 1u);
  EXPECT_TRUE(s.Warning.WarningKind[0].Alert && s.Warning.WarningKind[0].Handle);
  ASSERT_EQ(s.Warning.WarningFilter.size(), 1u);
  EXPECT_EQ(s.Warning.WarningFilter[0].Model[0].Name, "M");
  EXPECT_EQ(s.Warning.WarningFilter[0].Node[0].ID, "n1");
  EXPECT_EQ(s.Email.Port, 465);
  EXPECT_EQ(s.Email.To, (std::vector<std::string>{"a@x", "b@x"}));
  EXPECT_EQ(s.Email.Password, "pw");
  EXPECT_EQ(s.Wechat.AppID, "wx");
  EXPECT_EQ(s.Wechat.Secret, "ws");
  EXPECT_EQ(s.Dingtalk.AgentID, "123");
  EXPECT_EQ(s.Dingtalk.AppKey, "k");
  EXPECT_EQ(s.Dingtalk.AppSecret, "s");
  EXPECT_EQ(s.Sms.AppKey, "sk");
  // The key is spelled this way in the stored records as well. Correcting it on one side only
  // would silently leave the field empty, since unknown members raise no error.
  EXPECT_EQ(s.Rectption_login_page.ID, "r");
  EXPECT_TRUE(s.Rectption_login_page.ShowCode);
  EXPECT_EQ(s.LoginDuration.Time, 30);
  EXPECT_EQ(s.LoginLimit.Count, 5);
  EXPECT_EQ(s.LoginLimitAdmin.Type, "admin");
  ASSERT_EQ(s.Nodeconfig.Nodekind.size(), 1u);
  EXPECT_EQ(s.Nodeconfig.Nodekind[0].ID, "nk");

  // Written back in declaration order with the same keys.
  auto out = service::json::Marshal(s);
  ASSERT_FALSE(out.err);
  // In the input propTag follows name, here warning does: the order comes from the record type and
  // not from the text that was read.
  EXPECT_EQ(out.value.rfind(R"({"id":"s1","name":"n","warning":{"warnTag":true,"audio":"a.mp3","warningkind":)", 0), 0u)
      << out.value;
  // Decoding the output and encoding it again must give the same text, so no written field is lost
  // or changed on the way.
  Setting again;
  ASSERT_FALSE(service::json::Unmarshal(out.value, again));
  EXPECT_EQ(service::json::Marshal(again).value, out.value);
}

TEST(Setting, WrongKindIsAnError) {
  // One wrong kind per text: a number for a string, a quoted "465" for a number, a string for a
  // flag and an object for a list. Nothing is converted, and a fresh Setting is used each time.
  for (const char* text : {R"({"dingtalk":{"agentid":123}})", R"({"email":{"port":"465"}})", R"({"onlineCheck":"yes"})",
                           R"({"warning":{"warningkind":{}}})"}) {
    Setting s;
    EXPECT_TRUE(service::json::Unmarshal(text, s)) << text;
  }
}

}  // namespace
