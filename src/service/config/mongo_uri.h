#pragma once
// Reading a MongoDB connection string the way the driver reads its user
// information, for masking it in print-outs and for refusing a string whose
// password the driver would split.
#include <cstddef>
#include <string_view>

namespace service::config {

// Where the user information of `uri` stands: [begin, end), `end` being the
// '@' that precedes the host list (a '?', '@' or escaped '/' may stand in a
// password; '@' may also stand in the database name or the options after the
// '/', which are not part of it). `found` is false when there is none.
struct MongoUserInfo {
  bool found = false;
  std::size_t begin = 0;
  std::size_t end = 0;
};
MongoUserInfo FindMongoUserInfo(std::string_view uri);

// True when the user information holds an '@' not written as %40. The driver
// ends the user information at the first '@', so the rest of the password
// would be read as the host list and shown in the driver's errors.
bool MongoUserInfoHasUnescapedAt(std::string_view uri);

}  // namespace service::config
