// Settings of the platform REST client.
#pragma once

#include <map>
#include <string>

#include "service/json/record.h"

namespace service::api {

struct Config {
  std::string Schema;  // URL scheme; "http" when empty
  std::string Host;    // host:port of the API entry point; empty: each service's own address
  int Timeout = 0;     // seconds per whole request; 60 when 0
  // Host names of the platform services used when Host is empty, by service
  // ("core", "driver", "ext", "event", "warning", "gateway", "flow", "spm").
  // A service not listed is reached at its own name. An entry is a host name
  // (port 9000 is added) or "host:port" / "[v6]:port" (its own port is kept).
  std::map<std::string, std::string> ServiceHosts;

  template <class V>
  void Fields(V& v) {
    v("Schema", Schema);
    v("Host", Host);
    v("Timeout", Timeout);
    v("ServiceHosts", ServiceHosts, json::OmitEmpty);
  }
};

}  // namespace service::api
