// The connection string the mongodb check connects with: the server
// selection bounded by the check's time limit, so that a server that does not
// answer fails the check within it, with the driver's own reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/doctor/doctor.h"

namespace {

using namespace std::chrono_literals;
using app::doctor::WithSelectionLimit;

TEST(DoctorMongoURI, ServerSelectionIsBoundedByTheCheckTimeLimit) {
  struct Case {
    std::string uri;
    std::string want;
  };
  const std::string opt = "serverSelectionTimeoutMS=2000";
  const std::vector<Case> cases = {
      {"mongodb://127.0.0.1:27017", "mongodb://127.0.0.1:27017/?" + opt},
      {"mongodb://127.0.0.1:27017/", "mongodb://127.0.0.1:27017/?" + opt},
      {"mongodb://h1,h2:27018/db", "mongodb://h1,h2:27018/db?" + opt},
      {"mongodb://h/db?", "mongodb://h/db?" + opt},
      {"mongodb://h/?replicaSet=rs0", "mongodb://h/?replicaSet=rs0&" + opt},
      {"mongodb+srv://c.example/db?tls=true", "mongodb+srv://c.example/db?tls=true&" + opt},
      // '?' and '/' in a password (the user information ends at the last '@').
      {"mongodb://u:p?w/x@h:1/", "mongodb://u:p?w/x@h:1/?" + opt},
      {"mongodb://u:p?w@h:1", "mongodb://u:p?w@h:1/?" + opt},
      // The string's own choice is kept, however it is spelt.
      {"mongodb://h/?serverSelectionTimeoutMS=30000", "mongodb://h/?serverSelectionTimeoutMS=30000"},
      {"mongodb://h/?a=1&SERVERSELECTIONTIMEOUTMS=100", "mongodb://h/?a=1&SERVERSELECTIONTIMEOUTMS=100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithSelectionLimit(c.uri, 2s), c.want) << c.uri;
  }
  // A limit no shorter than the driver's default leaves the string alone,
  // and so does a string without a scheme (the driver refuses it).
  EXPECT_EQ(WithSelectionLimit("mongodb://h/", 5s), "mongodb://h/");
  EXPECT_EQ(WithSelectionLimit("mongodb://h/", 10s), "mongodb://h/");
  EXPECT_EQ(WithSelectionLimit("h:27017", 1s), "h:27017");
  EXPECT_EQ(WithSelectionLimit("mongodb://h/", 1500ms), "mongodb://h/?serverSelectionTimeoutMS=1500");
}

}  // namespace
