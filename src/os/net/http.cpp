#include "os/net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/slot.h"
#include "os/sim/fault_plan.h"

namespace vedur::os::net {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the transfer loop wakes to look at the cancel flag and the read time-out.
constexpr int kHttpPollMs = 25;

bool http_starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string http_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view http_trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

tl::unexpected<HttpError> http_fail(HttpErrorKind kind, std::string message, long status = 0) {
  return tl::unexpected<HttpError>(HttpError{kind, status, std::move(message)});
}

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

core::Slot<HttpSettings>& http_settings_slot() {
  static core::Slot<HttpSettings> slot(HttpSettings::from_environment());
  return slot;
}

// The state one transfer's callbacks share with the loop that drives it.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  std::string status_line;
  std::optional<uint64_t> content_length;
  bool encoded = false;
  SteadyClock::time_point last_data{};
  bool cut = false;        // the cap cut the body (OverCap::Cut)
  bool too_large = false;  // the cap failed the request (OverCap::Fail)
  bool cancelled = false;

  bool cancel_raised() const {
    return request->cancel != nullptr && request->cancel->load(std::memory_order_relaxed);
  }
};

size_t http_on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  t->last_data = SteadyClock::now();
  std::string_view line(data, len);
  if (http_starts_with_ci(line, "HTTP/")) {
    // A new response (after a redirect or an interim 1xx): forget the previous one's headers.
    t->response.headers.clear();
    t->content_length.reset();
    t->encoded = false;
    t->status_line = std::string(http_trim(line));
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name = http_lower(http_trim(line.substr(0, colon)));
  std::string_view value = http_trim(line.substr(colon + 1));
  if (name == "content-length") {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size()) t->content_length = n;
  } else if (name == "content-encoding") {
    t->encoded = http_lower(value) != "identity";
  }
  t->response.headers.emplace_back(std::move(name), std::string(value));
  return len;
}

size_t http_on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  t->last_data = SteadyClock::now();
  if (t->cancel_raised()) {
    t->cancelled = true;
    return 0;  // makes curl stop with a write error
  }
  std::string& body = t->response.body;
  const uint64_t cap = t->request->body_cap;
  const uint64_t room = cap > body.size() ? cap - body.size() : 0;
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(room, len));
  if (keep < len && t->request->over_cap == OverCap::Fail) {
    t->too_large = true;
    return 0;
  }
  body.append(data, keep);
  if (keep > 0 && t->request->on_progress) {
    HttpProgress progress;
    progress.chunk = keep;
    progress.received = body.size();
    if (!t->encoded) progress.total = t->content_length;
    t->request->on_progress(progress);
  }
  if (keep < len) {
    t->cut = true;
    t->response.truncated = true;
    return 0;
  }
  return len;
}

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The status and reason of the final response, "404 Not Found", from its status line.
std::string http_status_words(const Transfer& t, long status) {
  std::string_view line = t.status_line;
  const size_t space = line.find(' ');
  if (space != std::string_view::npos) {
    std::string_view rest = http_trim(line.substr(space + 1));
    if (!rest.empty()) return std::string(rest);
  }
  return std::to_string(status);
}

HttpError http_error_from_curl(CURLcode code, const char* detail, const Transfer& t, long status) {
  std::string what = detail != nullptr && detail[0] != '\0' ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_HTTP_RETURNED_ERROR:
      return {HttpErrorKind::Status, status, "HTTP status " + http_status_words(t, status)};
    case CURLE_URL_MALFORMAT:
      return {HttpErrorKind::BadUrl, status, "bad address: " + what};
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The first address was checked to be https, so this is where a redirect led.
      return {HttpErrorKind::Redirect, status, "redirect to a non-https address refused: " + what};
    case CURLE_TOO_MANY_REDIRECTS:
      return {HttpErrorKind::Redirect, status, "too many redirects: " + what};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
      return {HttpErrorKind::Connect, status, "connect: " + what};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
      return {HttpErrorKind::Tls, status, "TLS: " + what};
    default:
      return {HttpErrorKind::Read, status, "read: " + what};
  }
}

}  // namespace

HttpSettings HttpSettings::from_environment() {
  HttpSettings s;
  if (const char* host = std::getenv("VEDUR_HTTP_HOST")) s.host = host;
  if (const char* ca = std::getenv("VEDUR_HTTP_CA_FILE")) s.ca_file = ca;
  return s;
}

HttpSettings http_settings() { return http_settings_slot().get(); }

void set_http_settings(HttpSettings settings) { http_settings_slot().set(std::move(settings)); }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string want = http_lower(name);
  for (const auto& [n, v] : headers) {
    if (n == want) return v;
  }
  return std::nullopt;
}

std::string_view to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::NoHost: return "NoHost";
    case HttpErrorKind::BadUrl: return "BadUrl";
    case HttpErrorKind::Redirect: return "Redirect";
    case HttpErrorKind::Connect: return "Connect";
    case HttpErrorKind::Tls: return "Tls";
    case HttpErrorKind::Timeout: return "Timeout";
    case HttpErrorKind::Status: return "Status";
    case HttpErrorKind::TooLarge: return "TooLarge";
    case HttpErrorKind::Read: return "Read";
    case HttpErrorKind::Cancelled: return "Cancelled";
    case HttpErrorKind::Fault: return "Fault";
  }
  return "?";
}

HttpResult<std::string> resolve_http_url(std::string_view url, const HttpSettings& settings) {
  if (http_starts_with_ci(url, "https://")) {
    if (url.size() == 8) return http_fail(HttpErrorKind::BadUrl, "bad address: no host in \"https://\"");
    return std::string(url);
  }
  if (!url.empty() && url.front() == '/') {
    if (settings.host.empty()) {
      return http_fail(HttpErrorKind::NoHost,
                       fmt::format("no HTTPS host is set (VEDUR_HTTP_HOST) for \"{}\"", url));
    }
    return fmt::format("https://{}{}", settings.host, url);
  }
  if (http_starts_with_ci(url, "http://")) {
    return http_fail(HttpErrorKind::BadUrl, fmt::format("plain http refused: \"{}\"", url));
  }
  return http_fail(HttpErrorKind::BadUrl, fmt::format("not an https address: \"{}\"", url));
}

HttpResult<HttpResponse> http_get(const HttpRequest& request) {
  return http_get(request, http_settings());
}

HttpResult<HttpResponse> http_get(const HttpRequest& request, const HttpSettings& settings) {
  auto url = resolve_http_url(request.url, settings);
  if (!url) return tl::unexpected(std::move(url.error()));

  if (auto planned = sim::planned(request.fault_call)) {
    if (planned.fail) {
      std::string text = planned.message.empty()
                             ? fmt::format("{} failed (planned fault 0x{:08X})", request.fault_call,
                                           planned.code)
                             : planned.message;
      return http_fail(HttpErrorKind::Fault, std::move(text));
    }
    HttpResponse empty;
    empty.status = 200;
    empty.url = *url;
    return empty;
  }

  http_global_init();
  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return http_fail(HttpErrorKind::Read, "curl: cannot create a transfer");

  Transfer t;
  t.request = &request;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, CurlSlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return http_fail(HttpErrorKind::Read, "curl: out of memory for headers");
    (void)headers.release();
    headers.reset(grown);
  }

  const std::string& ca_file = !request.ca_file.empty() ? request.ca_file : settings.ca_file;
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url->c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(std::max(request.max_redirects, 0)));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);  // that file alone, not the system folder too
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(request.connect_timeout.count(), 1)));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &http_on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &http_on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) {
    return http_fail(HttpErrorKind::Read, "curl: cannot start the transfer");
  }
  // The read time-out runs from the end of the TLS handshake, then from each piece of data.
  std::optional<SteadyClock::time_point> connected_at;
  bool timed_out = false;
  CURLcode done = CURLE_OK;
  bool finished = false;
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), c);
      return http_fail(HttpErrorKind::Read, fmt::format("curl: {}", curl_multi_strerror(mc)));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (t.cancel_raised()) {
      t.cancelled = true;
      break;
    }
    const auto now = SteadyClock::now();
    if (!connected_at) {
      curl_off_t handshake_us = 0;
      if (curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &handshake_us) == CURLE_OK &&
          handshake_us > 0) {
        connected_at = now;
      }
    }
    if (connected_at) {
      const auto since = std::max(*connected_at, t.last_data);
      if (now - since >= request.read_timeout) {
        timed_out = true;
        break;
      }
    }
    curl_multi_poll(multi.get(), nullptr, 0, kHttpPollMs, nullptr);
  }

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    t.response.url = effective;
  }
  curl_multi_remove_handle(multi.get(), c);

  if (t.cancelled) return http_fail(HttpErrorKind::Cancelled, "request cancelled", status);
  if (timed_out) {
    return http_fail(HttpErrorKind::Timeout,
                     fmt::format("read time-out: no data for {} ms", request.read_timeout.count()),
                     status);
  }
  if (t.too_large) {
    return http_fail(HttpErrorKind::TooLarge,
                     fmt::format("response body is larger than {} bytes", request.body_cap), status);
  }
  if (!finished) return http_fail(HttpErrorKind::Read, "read: the transfer ended without a result");
  if (done != CURLE_OK && !(done == CURLE_WRITE_ERROR && t.cut)) {
    return tl::unexpected(http_error_from_curl(done, errbuf, t, status));
  }
  if (status >= 400) {
    return http_fail(HttpErrorKind::Status, "HTTP status " + http_status_words(t, status), status);
  }
  t.response.status = status;
  return std::move(t.response);
}

}  // namespace vedur::os::net
