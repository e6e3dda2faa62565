#include "service/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "service/core/text.h"

namespace service::http {
namespace {

// libcurl's global state is set up once per process and never torn down:
// handles may live in clients until the process ends.
void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// "GET" -> "Get": the operation word of a URLError.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 0; i < op.size(); ++i) {
    auto c = static_cast<unsigned char>(op[i]);
    op[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op;
}

bool HasControl(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct Transfer {
  const Context* ctx = nullptr;
  Response resp;
  bool refuse_resend = false;   // the method must not be sent twice
  int sends = 0;                // times the request was about to go out
  bool answered = false;        // a status line came since the last send
  bool resend_refused = false;  // a second send without an answer was stopped
  size_t max_body = 0;          // 0: no limit
  bool too_large = false;       // the body passed max_body
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->max_body > 0 && size * n > t->max_body - t->resp.body.size()) {
    t->too_large = true;
    return 0;  // ends the transfer (CURLE_WRITE_ERROR)
  }
  t->resp.body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) or redirect answer came before; keep
    // only the headers of the last answer.
    t->resp.headers.clear();
    t->answered = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->resp.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                 std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// Runs each time the request is about to go out on a connection. A second time
// with no answer in between is libcurl re-sending it because a reused
// connection died after it was written; that is stopped for methods that must
// not be sent twice. (After an answer, e.g. a followed redirect, a new request
// is fine.)
int OnPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->refuse_resend && t->sends > 0 && !t->answered) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++t->sends;
  t->answered = false;
  return CURL_PREREQFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;  // non-zero aborts the transfer
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

errors::Error OutcomeUnknown() {
  static const errors::Error sentinel = errors::Plain("http: request sent, no answer");
  return sentinel;
}

std::string URLError::Text() const { return op_ + " \"" + ShownURL(url_) + "\": " + reason_; }

std::string ShownURL(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto from = scheme + 3;
  // The authority ends where the path, query or fragment begins, as libcurl
  // reads it; its user information ends at its last '@'.
  const auto end = std::min(url.find_first_of("/?#", from), url.size());
  const auto at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(url);
  return std::string(url.substr(0, from)) + "******" + std::string(url.substr(at));
}

bool URLError::Is(const errors::Error& target) const { return maybe_sent_ && target == OutcomeUnknown(); }

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::EqualFold(k, name)) return v;
  }
  return {};
}

Client::Client(ClientOptions opts) : opts_(opts) { GlobalInit(); }

Client::~Client() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

std::size_t Client::IdleHandles() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void* Client::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Client::Release(void* handle) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < opts_.max_idle_handles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

errors::Result<Response> Client::Do(const Context& ctx, const Request& req) {
  const std::string op = OpName(req.method.empty() ? "GET" : req.method);
  auto fail = [&](std::string reason, errors::Error cause = {}, bool timeout = false, bool maybe_sent = false) {
    errors::Result<Response> r;
    r.err = errors::Error(
        std::make_shared<URLError>(op, req.url, std::move(reason), std::move(cause), timeout, maybe_sent));
    return r;
  };

  if (auto err = ctx.Err()) return fail(err.Text(), err, err == DeadlineExceeded());

  // Headers first: a bad one fails before any handle or connection is used.
  std::unique_ptr<curl_slist, SlistDeleter> list;
  bool has_content_type = false, has_expect = false;
  auto append = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || HasControl(name) || HasControl(value) || name.find(':') != std::string::npos ||
        name.find(' ') != std::string::npos) {
      return fail("invalid header field " + std::string(name.empty() ? "name" : "\"" + name + "\""));
    }
    if (text::EqualFold(name, "Content-Type")) has_content_type = true;
    if (text::EqualFold(name, "Expect")) has_expect = true;
    // "Name;" is libcurl's form for a header with an empty value; "Name:" (or
    // blanks only after the colon) would remove the header instead.
    if (!append(TrimSpace(value).empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
  }
  const std::string method = req.method.empty() ? "GET" : req.method;
  const bool sends_body = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (sends_body && !has_content_type && !append("Content-Type:")) return fail("out of memory");
  if (!has_expect && !append("Expect:")) return fail("out of memory");

  // The effective time limit: the request's own and the context's, whichever is nearer.
  std::chrono::milliseconds limit = req.timeout > std::chrono::milliseconds::zero() ? req.timeout
                                                                                      : std::chrono::milliseconds::zero();
  bool ctx_limits = false;
  if (auto rem = ctx.Remaining()) {
    auto r = std::max(*rem, std::chrono::milliseconds(1));
    if (limit == std::chrono::milliseconds::zero() || r < limit) {
      limit = r;
      ctx_limits = true;
    }
  }

  CURL* h = static_cast<CURL*>(Acquire());
  if (!h) return fail("cannot create a libcurl handle");
  curl_easy_reset(h);

  Transfer t;
  t.ctx = &ctx;
  t.max_body = opts_.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");  // decoded transparently
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.use_environment_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (opts_.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  if (limit > std::chrono::milliseconds::zero()) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (opts_.connect_timeout > std::chrono::milliseconds::zero()) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout.count()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  // Only safe methods may be re-sent by libcurl when a reused connection died
  // before the answer; for the others OnPrereq stops the second send.
  t.refuse_resend = !(method == "GET" || method == "HEAD" || method == "OPTIONS");
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);

  if (method == "GET" && !sends_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && !sends_body) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (sends_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (method != "POST" || !sends_body) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Bytes of request head (and body sent with it) handed to a connection,
  // counted over the whole transfer: zero means nothing can have reached the peer.
  long request_bytes = 0;
  if (rc != CURLE_OK && curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes) != CURLE_OK) request_bytes = 1;
  const bool maybe_sent = request_bytes > 0;
  // Drop pointers into this call's frame before the handle goes back to the pool.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  Release(h);

  if (rc != CURLE_OK) {
    if (t.resend_refused) {
      return fail("connection closed after the request was sent, before any answer; not sent again", {}, false,
                  true);
    }
    if (t.too_large) {
      return fail(fmt::format("answer larger than {} bytes", t.max_body), {}, false, maybe_sent);
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      errors::Error cerr = ctx.Err();
      if (!cerr) cerr = Canceled();
      return fail(cerr.Text(), cerr, cerr == DeadlineExceeded(), maybe_sent);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT && ctx_limits) {
      return fail(DeadlineExceeded().Text(), DeadlineExceeded(), true, maybe_sent);
    }
    std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return fail(std::move(reason), {}, rc == CURLE_OPERATION_TIMEDOUT, maybe_sent);
  }
  t.resp.status = static_cast<int>(status);
  return {std::move(t.resp), {}};
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  static constexpr std::string_view kKept = "/$&+,:;=@";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace service::http
