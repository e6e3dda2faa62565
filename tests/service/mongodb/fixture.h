// One FerretDB server and one client per test suite, and a fresh collection
// per test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "service/mongodb/client.h"
#include "service/mongodb/mongodb.h"
#include "support/ferretdb_fixture.h"

namespace mongotest {

class MongoServerTest : public testsupport::FerretDBTest {
 protected:
  void SetUp() override {
    FerretDBTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    coll_ = Mongo()->GetCollection("testdb", std::string(info->test_suite_name()) + "_" + info->name());
    // A clean collection even when a test ran before in this program.
    auto del = service::mongodb::DeleteMany(service::Context::Background(), coll_, service::json::Object{});
    ASSERT_FALSE(del.err) << del.err.Text();
  }

  service::mongodb::Collection coll_;
};

}  // namespace mongotest
