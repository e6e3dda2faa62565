// One FerretDB server and one client per test program, and a fresh
// collection per test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "service/mongodb/client.h"
#include "service/mongodb/mongodb.h"
#include "support/ferretdb_server.h"

namespace mongotest {

class MongoServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testsupport::FerretDBServer::Binary().empty()) return;
    auto started = testsupport::FerretDBServer::Start();
    if (started.err) {
      start_error_ = started.err.Text();
      return;
    }
    server_ = std::move(started.value).release();
    service::config::Mongo cfg;
    cfg.Addr = server_->URI();
    auto db = service::mongodb::NewMongoDB(cfg);
    if (db.err) {
      start_error_ = db.err.Text();
      if (db.cleanup) db.cleanup();
      return;
    }
    client_ = new std::shared_ptr<service::mongodb::Client>(db.client);
    cleanup_ = new std::function<void()>(db.cleanup);
  }
  static void TearDownTestSuite() {
    if (cleanup_) (*cleanup_)();
    delete cleanup_;
    cleanup_ = nullptr;
    delete client_;
    client_ = nullptr;
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (testsupport::FerretDBServer::Binary().empty()) GTEST_SKIP() << testsupport::FerretDBServer::MissingMessage();
    ASSERT_TRUE(client_) << "FerretDB or client start failed: " << start_error_;
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    coll_ = (*client_)->GetCollection("testdb", std::string(info->test_suite_name()) + "_" + info->name());
    // A clean collection even when a test ran before in this program.
    auto del = service::mongodb::DeleteMany(service::Context::Background(), coll_, service::json::Object{});
    ASSERT_FALSE(del.err) << del.err.Text();
  }

  static std::shared_ptr<service::mongodb::Client> Client() { return *client_; }
  static testsupport::FerretDBServer& Server() { return *server_; }

  service::mongodb::Collection coll_;

 private:
  static inline testsupport::FerretDBServer* server_ = nullptr;
  static inline std::shared_ptr<service::mongodb::Client>* client_ = nullptr;
  static inline std::function<void()>* cleanup_ = nullptr;
  static inline std::string start_error_;
};

}  // namespace mongotest
