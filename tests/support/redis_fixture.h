// One redis-server for a whole test suite, emptied (FLUSHALL) before each
// test; tests fail when it did not start.
//
// A suite that adds to the set-up calls the base first and stops when it did
// not get that far:
//   static void SetUpTestSuite() { RedisTest::SetUpTestSuite(); if (!Started()) return; ... }
//   static void TearDownTestSuite() { ...; RedisTest::TearDownTestSuite(); }
//   void SetUp() override { RedisTest::SetUp(); if (HasFailure()) return; ... }
//
// Header only: the test program links test_support itself.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/redis_server.h"

namespace testsupport {

class RedisTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = RedisServer::Start();
    if (started.err) {
      start_error_ = started.err.Text();
      return;
    }
    server_ = std::move(started.value);
  }
  static void TearDownTestSuite() {
    server_.reset();  // stops the server and removes its directory
    start_error_.clear();
  }
  void SetUp() override {
    ASSERT_TRUE(server_) << "redis-server did not start: " << start_error_;
    ASSERT_EQ(server_->Cli({"FLUSHALL"}).value, "OK");
  }

  // True once the suite's server is up.
  static bool Started() { return server_ != nullptr; }
  static RedisServer& Server() { return *server_; }

 private:
  static inline std::unique_ptr<RedisServer> server_;
  static inline std::string start_error_;
};

}  // namespace testsupport
