// Helpers to read the DingTalk stand-in's requests.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <string>

#include "app/dingtalk/client.h"
#include "service/json/json.h"

namespace dttest {

// Decoded query parameters of a raw query text.
inline std::map<std::string, std::string> Params(const std::string& raw_query) {
  httplib::Params p;
  httplib::detail::parse_query_text(raw_query, p);
  return {p.begin(), p.end()};
}

// Client options with a base address and a token clock (empty: the system's).
inline app::dingtalk::Options Opts(std::string base_url, app::dingtalk::UnixClock now = {}) {
  app::dingtalk::Options o;
  o.base_url = std::move(base_url);
  o.now = std::move(now);
  return o;
}

inline service::json::Value Parse(const std::string& text) {
  service::json::Value v;
  auto err = service::json::Unmarshal(text, v);
  EXPECT_FALSE(err) << err.Text() << " in " << text;
  return v;
}

}  // namespace dttest
