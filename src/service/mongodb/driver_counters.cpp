// The MongoDB driver initialises itself when its library is loaded and maps
// its statistics counters into a shared-memory segment named after the
// process ("/mongoc-<pid>"). It removes that name only in mongoc_cleanup, so
// a process that is killed, or crashes, leaves the segment in /dev/shm for
// good, and a later process that gets the same PID finds the name taken and
// prints "Falling back to malloc for counters." on standard error before
// main has run.
//
// The name is removed as soon as our own code is initialised (after the
// driver's library constructor). The driver keeps its mapping, so the
// counters still work; only the external mongoc-stat tool can no longer find
// them. Every program that links this library runs it: the library's link
// options keep this object in the link even when nothing refers to it.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

extern "C" {
extern const int svc_mongodb_counters_unnamed;
const int svc_mongodb_counters_unnamed = [] {
  std::string name = "/mongoc-" + std::to_string(static_cast<unsigned>(::getpid()));
  return ::shm_unlink(name.c_str()) == 0 ? 1 : 0;
}();
}
