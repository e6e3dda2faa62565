/*
 * Makes one GET with a client that lives only for the call, and folds status and body into a line
 * to print; a failed request gives its error text instead.
 */
#include "service/metrics/check.h"

#include <sstream>

#include "service/http/client.h"

namespace service::metrics {

namespace {

// The non-empty lines of `body` joined with "; ", cut at 300 bytes.
std::string OneLine(const std::string& body) {
  std::istringstream in(body);
  std::string line, out;
  while (std::getline(in, line)) {
    // getline leaves the carriage return on. "redis: down\r\n\r\nstopping\n" becomes "redis: down;
    // stopping".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  if (out.size() > 300) out = out.substr(0, 300) + "...";
  return out;
}

}  // namespace

CheckResult CheckURL(const Context& ctx, const std::string& url, std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.max_idle_handles = 0;
  options.connect_timeout = timeout;
  http::Client client(options);
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = timeout;
  auto r = client.Do(ctx, req);
  if (r.err) return {false, r.err.Text()};
  std::string line = url + ": " + std::to_string(r.value.status);
  std::string body = OneLine(r.value.body);
  if (!body.empty()) line += " " + body;
  // Exactly 200 passes; another success status such as 204 counts as a failure.
  return {r.value.status == 200, line};
}

}  // namespace service::metrics
