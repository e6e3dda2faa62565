// Configuration loading: the first byte picks the format (JSON, YAML or TOML),
// the rest is the file's text. The text is written to a file in a private
// folder and loaded with app::config::Load (MustLoad's steps without the exit),
// so reading, parsing, the environment overlay and the decoding into the
// Config record all run; a loaded record is printed the way PrintWithJSON does.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/config/config.h"
#include "service/json/json.h"

// A broken property: trap at once (SpiderMonkey's library exports its own
// abort(), which would report the stop as a null write inside that library).
[[noreturn]] inline void Fail() { __builtin_trap(); }

namespace {

std::string g_dir;

const char* const kFormats[] = {"json", "yaml", "toml"};

bool WriteFile(const std::string& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  char tmpl[] = "/tmp/dingtalk-config-fuzz-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Fail();
  g_dir = tmpl;
  for (const char* f : kFormats) {
    if (::mkdir((g_dir + "/" + f).c_str(), 0700) != 0) Fail();
  }
  // Overlay values for keys a fuzzed file may hold (text into numbers and
  // booleans goes through the lenient decoding).
  ::setenv("FLOWTYPENAME", "fuzz", 1);
  ::setenv("REDIS.ADDRS", "127.0.0.1:1", 1);
  ::setenv("ZEEBE.GATEWAYADDRESS", "127.0.0.1:2", 1);
  ::setenv("SCRIPT.TIMEOUTMS", "12x", 1);
  ::setenv("PRINTCONFIG", "yes", 1);
  std::atexit([] {
    for (const char* f : kFormats) {
      std::remove((g_dir + "/" + f + "/config." + f).c_str());
      ::rmdir((g_dir + "/" + f).c_str());
    }
    ::rmdir(g_dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* format = kFormats[data[0] % 3];
  const std::string path = g_dir + "/" + format + "/config." + format;
  if (!WriteFile(path, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1))) Fail();
  app::config::Config cfg;
  if (auto err = app::config::Load({path}, cfg)) {
    if (err.Text().empty()) Fail();
    return 0;
  }
  // The print-out is JSON (or the encoder's error for a record it cannot write).
  std::string printed = app::config::FormatWithJSON(cfg);
  service::json::Value v;
  if (printed.rfind("[CONFIG]", 0) != 0 && service::json::Unmarshal(printed, v)) Fail();
  (void)app::config::MaskURICredentials(cfg.Mongo.Addr);
  return 0;
}
