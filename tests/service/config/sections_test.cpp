/*
 * Checks the connection strings that configuration sections build from their fields, the matching
 * of log hook names, and how sections are read from and written to JSON. The sections are plain
 * values, so no server is needed.
 */
#include "service/config/sections.h"

#include <gtest/gtest.h>

#include "service/json/json.h"

namespace config = service::config;

TEST(SectionsTest, MqttDnsHasNoCredentials) {
  config::MQTT m;
  m.Host = "broker.local";
  m.Port = 1883;
  m.Username = "u";
  m.Password = "p";
  EXPECT_EQ(m.DNS(), "tcp://broker.local:1883");
  // Unset fields are not refused: an empty host and port 0 still give a string.
  EXPECT_EQ(config::MQTT{}.DNS(), "tcp://:0");
}

TEST(SectionsTest, RabbitMqDns) {
  config::RabbitMQ r;
  r.Host = "mq";
  r.Port = 5672;
  r.Username = "guest";
  r.Password = "secret";
  r.VHost = "vh";
  EXPECT_EQ(r.DNS(), "amqp://guest:secret@mq:5672/vh");
}

TEST(SectionsTest, LogHookKinds) {
  struct Case {
    const char* v;
    // The match is exact, so "GORM" is neither kind.
    bool gorm, mongo;
  } cases[] = {{"gorm", true, false}, {"mongo", false, true}, {"GORM", false, false}, {"", false, false}};
  for (const auto& c : cases) {
    config::LogHook h{c.v};
    EXPECT_EQ(h.IsGorm(), c.gorm) << c.v;
    EXPECT_EQ(h.IsMongo(), c.mongo) << c.v;
  }
}

TEST(SectionsTest, UnusedSectionsReadAndWriteInDeclarationOrder) {
  config::Influx in;
  auto err = service::json::FromValue(
      service::json::Value(service::json::Object{{"protocol", "http"}, {"TIMEOUT", "15"}, {"password", "x"}}), in,
      service::json::DecodeOptions{.weak = true});
  ASSERT_FALSE(err) << err.Text();
  // Weak decoding turned the text "15" into a number, and the key TIMEOUT matched Timeout
  // regardless of case.
  ASSERT_TRUE(in.Timeout.has_value());
  EXPECT_EQ(*in.Timeout, 15);
  EXPECT_EQ(service::json::Marshal(in).value,
            R"({"Protocol":"http","Addr":"","Username":"","Password":"x","Timeout":15})");
  EXPECT_EQ(service::json::Marshal(config::GZIP{}).value,
            R"({"Enable":false,"ExcludedExtentions":null,"ExcludedPaths":null})");
}
