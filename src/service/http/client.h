// A small HTTP client over libcurl, safe for concurrent use.
//
// Connections are reused: every request borrows an easy handle from the
// client's pool (taken and returned under a mutex) and each handle keeps its
// own cache of live connections, so a later request to the same host and port
// goes out on an open connection. The pool keeps at most
// ClientOptions::max_idle_handles idle handles; more requests than that may
// run at once, the extra handles are closed when they come back.
//
// Behaviour that callers can rely on:
//  - Redirects are not followed (a 3xx answer is returned as it is) unless
//    ClientOptions::follow_redirects is set.
//  - Proxy settings from the environment (http_proxy, https_proxy, ...) are
//    ignored unless ClientOptions::use_environment_proxy is set.
//  - Only http:// and https:// URLs are accepted; server certificates and host
//    names are verified as usual.
//  - The URL path is sent as written (no removal of "." / ".." segments).
//  - No Content-Type is added on the caller's behalf; libcurl's
//    "Expect: 100-continue" is switched off.
//  - Header names or values containing CR, LF or NUL are refused before
//    anything is sent (they would split the request).
//  - Transport failures come back as a URLError: text `Get "http://h/p": <why>`
//    (the method with only its first letter upper case, the URL in double
//    quotes, then libcurl's description of the failure, or the context's error
//    when the context ended the request). Its Cause() is the context's error
//    when the context was the reason, so err.Is(service::DeadlineExceeded())
//    and err.Is(service::Canceled()) work.
//
// No hidden re-sends. libcurl sends a request again on a fresh connection, by
// itself, when a reused connection closes after the request was written and
// before any answer came; a peer that read the request may then act on it
// twice. For every method but GET, HEAD and OPTIONS (so POST, PATCH, PUT,
// DELETE, ...) that second send is stopped (libcurl's pre-request callback
// sees the request about to go out again with no answer in between) and the
// request fails with `Post "<url>": connection closed after the request was
// sent, before any answer; not sent again`. Connections stay reused for all
// methods; GET, HEAD and OPTIONS keep libcurl's re-send, harmless for them.
//
// A failure after any byte of the request was handed to a connection
// (connection dropped, time limit or deadline, cancellation, broken or too
// large answer) may have reached the peer: its URLError satisfies
// err.Is(OutcomeUnknown()) beside the context's error, and keeps its
// transport text. Failures before that (refused connection, DNS, TLS
// handshake, refused header, done context) do not match it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/core/context.h"
#include "service/errors/error.h"
#include "service/errors/result.h"

namespace service::http {

struct Request {
  std::string method;  // "GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", ...
  std::string url;     // absolute http:// or https:// URL, already encoded
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;    // sent for any method when not empty; always for POST/PUT/PATCH
  // Limit of the whole request (connect, send, wait, read); 0 = none.
  std::chrono::milliseconds timeout{0};
};

struct Response {
  int status = 0;
  // Headers of the final answer, in arrival order, names as sent by the server.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header `name` (compared without regard to case);
  // empty when absent.
  std::string Header(std::string_view name) const;
};

// The sentinel of a request that may have reached the peer but got no
// (complete) answer: whether the peer acted on it is unknown, so it must not
// be sent again blindly. Text "http: request sent, no answer"; compare with
// err.Is(OutcomeUnknown()).
errors::Error OutcomeUnknown();

// The URL as texts show it: a user and password in it become "******".
std::string ShownURL(std::string_view url);

// The error of a request that got no (complete) answer; its text names the
// URL as ShownURL gives it.
class URLError : public errors::ErrorImpl {
 public:
  URLError(std::string op, std::string url, std::string reason, errors::Error cause, bool timeout,
           bool maybe_sent = false)
      : op_(std::move(op)), url_(std::move(url)), reason_(std::move(reason)), cause_(std::move(cause)),
        timeout_(timeout), maybe_sent_(maybe_sent) {}
  std::string Text() const override;
  const errors::Error* Cause() const override { return cause_ ? &cause_ : nullptr; }
  // OutcomeUnknown() when the request may have reached the peer.
  bool Is(const errors::Error& target) const override;

  const std::string& Op() const { return op_; }    // "Get", "Post", ...
  const std::string& URL() const { return url_; }  // the request URL
  // True when the request's time limit or the context's deadline ended it.
  bool Timeout() const { return timeout_; }
  // True when some of the request was handed to the connection before it failed.
  bool MaybeSent() const { return maybe_sent_; }

 private:
  std::string op_, url_, reason_;
  errors::Error cause_;
  bool timeout_;
  bool maybe_sent_;
};

struct ClientOptions {
  bool follow_redirects = false;       // follow up to 10 redirects when set
  bool use_environment_proxy = false;  // honour http_proxy & co. when set
  std::size_t max_idle_handles = 16;   // idle easy handles kept for reuse
  std::chrono::milliseconds connect_timeout{0};  // 0 = libcurl's default (300 s), always capped by the request limit
  // Largest answer body kept (after decoding); a larger one fails the request
  // with "answer larger than N bytes" as soon as it passes the limit, so that
  // a peer streaming without end cannot fill the memory. 0 = no limit.
  std::size_t max_body_bytes = std::size_t{64} << 20;
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req` and waits for the whole answer. Thread-safe. The effective time
  // limit is the smaller of req.timeout and ctx.Remaining(); a context that is
  // already done fails at once and nothing is sent; cancelling the context
  // aborts the transfer. Any HTTP status is a success here: callers judge it.
  errors::Result<Response> Do(const Context& ctx, const Request& req);

  // Number of idle pooled handles (for tests and diagnostics).
  std::size_t IdleHandles() const;

 private:
  void* Acquire();
  void Release(void* handle);

  ClientOptions opts_;
  mutable std::mutex mu_;     // guards idle_
  std::vector<void*> idle_;   // idle CURL* easy handles
};

// Form encoding of a query component: letters, digits and "-_.~" kept, a blank
// becomes "+", every other byte %XX (upper-case hex).
std::string QueryEscape(std::string_view s);

// Encoding of a whole URL path: "/" stays a separator; letters, digits,
// "-_.~" and "$&+,:;=@" kept; every other byte (blank, "?", "#", "%", non-ASCII,
// ...) becomes %XX (upper-case hex).
std::string PathEscape(std::string_view s);

}  // namespace service::http
