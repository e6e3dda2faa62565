// One FerretDB server and one MongoDB client of the service for a whole test
// suite. Tests are skipped with a clear message when FerretDB is not
// installed, and fail when the server or the client did not start.
//
// A suite that adds to the set-up calls the base first and stops when it did
// not get that far:
//   static void SetUpTestSuite() { FerretDBTest::SetUpTestSuite(); if (!Started()) return; ... }
//   void SetUp() override { FerretDBTest::SetUp(); if (IsSkipped() || HasFailure()) return; ... }
//
// Header only: the test program links svc_mongodb itself.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "service/mongodb/client.h"
#include "support/ferretdb_server.h"

namespace testsupport {

class FerretDBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (FerretDBServer::Binary().empty()) return;
    auto started = FerretDBServer::Start();
    if (started.err) {
      start_error_ = "ferretdb: " + started.err.Text();
      return;
    }
    server_ = std::move(started.value);
    service::config::Mongo cfg;
    cfg.Addr = server_->URI();
    auto db = service::mongodb::NewMongoDB(cfg);
    if (db.err) {
      start_error_ = db.err.Text();
      if (db.cleanup) db.cleanup();
      return;
    }
    client_ = db.client;
    cleanup_ = db.cleanup;
  }
  static void TearDownTestSuite() {
    if (cleanup_) cleanup_();
    cleanup_ = nullptr;
    client_.reset();
    server_.reset();  // stops the server and removes its directory
    start_error_.clear();
  }
  void SetUp() override {
    if (FerretDBServer::Binary().empty()) GTEST_SKIP() << FerretDBServer::MissingMessage();
    ASSERT_TRUE(client_) << "FerretDB or the client did not start: " << start_error_;
  }

  // True once the suite's server and client are up.
  static bool Started() { return client_ != nullptr; }
  static const std::shared_ptr<service::mongodb::Client>& Mongo() { return client_; }
  static FerretDBServer& MongoServer() { return *server_; }

 private:
  static inline std::unique_ptr<FerretDBServer> server_;
  static inline std::shared_ptr<service::mongodb::Client> client_;
  static inline std::function<void()> cleanup_;
  static inline std::string start_error_;
};

}  // namespace testsupport
