// The connection string the mongodb check connects with: the server
// selection and the connection's handshake bounded by the check's time
// limit, so that a server that does not answer fails the check within it,
// with the driver's own reason, and closing the client does not wait longer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/doctor/doctor.h"

namespace {

using namespace std::chrono_literals;
using app::doctor::WithCheckLimits;

TEST(DoctorMongoURI, ServerSelectionAndConnectingAreBoundedByTheCheckTimeLimit) {
  struct Case {
    std::string uri;
    std::string want;
  };
  const std::string sel = "serverSelectionTimeoutMS=2000";
  const std::string opt = sel + "&connectTimeoutMS=2000";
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
      // The string's own choices are kept, however they are spelt.
      {"mongodb://h/?serverSelectionTimeoutMS=30000",
       "mongodb://h/?serverSelectionTimeoutMS=30000&connectTimeoutMS=2000"},
      {"mongodb://h/?a=1&SERVERSELECTIONTIMEOUTMS=100",
       "mongodb://h/?a=1&SERVERSELECTIONTIMEOUTMS=100&connectTimeoutMS=2000"},
      {"mongodb://h/?connecttimeoutms=500", "mongodb://h/?connecttimeoutms=500&" + sel},
      {"mongodb://h/?connectTimeoutMS=1&serverSelectionTimeoutMS=1",
       "mongodb://h/?connectTimeoutMS=1&serverSelectionTimeoutMS=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithCheckLimits(c.uri, 2s), c.want) << c.uri;
  }
  // Each option only when the limit is shorter than the driver's default
  // (server selection 5 s, connecting 10 s); a string without a scheme is
  // left alone (the driver refuses it).
  EXPECT_EQ(WithCheckLimits("mongodb://h/", 5s), "mongodb://h/?connectTimeoutMS=5000");
  EXPECT_EQ(WithCheckLimits("mongodb://h/", 10s), "mongodb://h/");
  EXPECT_EQ(WithCheckLimits("h:27017", 1s), "h:27017");
  EXPECT_EQ(WithCheckLimits("mongodb://h/", 1500ms),
            "mongodb://h/?serverSelectionTimeoutMS=1500&connectTimeoutMS=1500");
}

}  // namespace
