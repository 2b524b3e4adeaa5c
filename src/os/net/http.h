#pragma once
// The HTTPS client: one GET at a time over libcurl, with the certificate and its host name
// checked. Only https addresses are fetched, redirects are followed to https addresses only (at
// most five by default), a response with status 400 or more fails, and the body (counted after
// gzip or deflate decoding) is read into memory up to a cap that either cuts the body without an
// error or fails the request, as the caller chooses.
//
// Where it fetches from is a setting: the service's host (and, for tests, a CA file to trust
// instead of the system's store). A request names either a full "https://" address or a path
// ("/api/...") that is joined to the configured host; a path with no host set fails with
// HttpErrorKind::NoHost.
//
// Every call first asks the fault plan (os/sim/fault_plan) about the request's `fault_call`
// name: "fail" fails the request (HttpErrorKind::Fault, the plan's message), "empty" answers
// status 200 with no headers and no body without any network traffic, "delay" and "hang" wait
// first. Thread-safe: any number of threads may fetch at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/result.h"

namespace vedur::os::net {

// Where requests go.
struct HttpSettings {
  // Host, with an optional ":port", that request paths are joined to: "api.example.net".
  // Empty: no host is set, and requests by path fail.
  std::string host;
  // A PEM file of the certificate authorities to trust instead of the system's store. Empty: the
  // system's store.
  std::string ca_file;

  // VEDUR_HTTP_HOST and VEDUR_HTTP_CA_FILE (each empty when unset).
  static HttpSettings from_environment();
};

// The process-wide settings: from_environment() until set.
HttpSettings http_settings();
void set_http_settings(HttpSettings settings);

// What the body cap does to a longer body.
enum class OverCap {
  Cut,   // keep the first `body_cap` bytes; the response succeeds with `truncated` set
  Fail,  // the request fails with HttpErrorKind::TooLarge
};

// One step of a download, reported from the fetching thread after each piece of body data.
struct HttpProgress {
  uint64_t chunk = 0;                // bytes of this piece (after decoding)
  uint64_t received = 0;             // body bytes so far, this piece included
  std::optional<uint64_t> total;     // the Content-Length, when sent for an unencoded body
};

inline constexpr uint64_t kDefaultBodyCap = 64ull * 1024 * 1024;

struct HttpRequest {
  // "https://host[:port]/path?query" or a path beginning with "/", joined to the settings' host.
  std::string url;
  // Extra request headers, sent as given ("User-Agent", "Accept", ...). A name given here
  // replaces the client's default for it.
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds connect_timeout{10'000};
  // The longest wait for response data (headers or body) once connected; there is no overall
  // deadline.
  std::chrono::milliseconds read_timeout{30'000};
  int max_redirects = 5;
  uint64_t body_cap = kDefaultBodyCap;
  OverCap over_cap = OverCap::Cut;
  // Called after each piece of body data; may be empty.
  std::function<void(const HttpProgress&)> on_progress;
  // When set and it turns true, the request stops soon after and fails with Cancelled.
  const std::atomic<bool>* cancel = nullptr;
  // The CA file for this request; empty: the settings' file (or the system's store).
  std::string ca_file;
  // The name the fault plan knows this call by.
  std::string fault_call = "http.get";
};

enum class HttpErrorKind {
  NoHost,     // a path was given and no host is set
  BadUrl,     // not an https address (plain http included), or not an address at all
  Redirect,   // a redirect to a non-https address, or more redirects than allowed
  Connect,    // name resolution or the connection failed, or the connect time-out passed
  Tls,        // the TLS handshake failed: untrusted certificate, wrong host name, ...
  Timeout,    // no response data within the read time-out
  Status,     // the response status is 400 or more (`status` holds it)
  TooLarge,   // the body is longer than the cap and the request asked to fail then
  Read,       // the connection broke or the data was bad while reading the response
  Cancelled,  // the request's cancel flag was raised
  Fault,      // the fault plan failed the call
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Read;
  long status = 0;      // the response status, when one was received
  std::string message;  // what failed, for logs and error texts

  // The message, e.g. "HTTP status 404 Not Found" or "TLS: SSL certificate problem: ...".
  const std::string& text() const { return message; }
};

struct HttpResponse {
  long status = 0;
  // The final response's headers, names lower-cased, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;        // decoded bytes, at most the cap
  bool truncated = false;  // the body was longer than the cap and was cut (OverCap::Cut)
  std::string url;         // the address the response came from, after redirects

  // The first header of that name (any case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

template <class T>
using HttpResult = tl::expected<T, HttpError>;

// Fetches `request` with the process-wide settings.
HttpResult<HttpResponse> http_get(const HttpRequest& request);
// Fetches `request` with the given settings.
HttpResult<HttpResponse> http_get(const HttpRequest& request, const HttpSettings& settings);

// The full address of `url` under `settings`: itself when it is an https address, the host
// joined with it when it is a path. Refuses other schemes and a path with no host set.
HttpResult<std::string> resolve_http_url(std::string_view url, const HttpSettings& settings);

// "NoHost", "Status", ... for logs and tests.
std::string_view to_string(HttpErrorKind kind);

}  // namespace vedur::os::net
