// The HTTPS client against a real loopback HTTPS server (tests/peers/https_server) with a test
// CA made by the openssl command.

#include "os/net/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "https_server.h"
#include "os/sim/fault_plan.h"
#include "support/wait.h"

using namespace vedur::os::net;
using namespace std::chrono_literals;
using vedur_peers::HttpsRoute;
using vedur_peers::HttpsServer;
using vedur_peers::TestPki;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Three servers: the right certificate, a certificate for another host name (same CA), and a
// certificate from a CA the client does not trust.
struct HttpPeers {
  HttpsServer good{TestPki::shared().server_cert, TestPki::shared().server_key};
  HttpsServer other_host{TestPki::shared().other_host_cert, TestPki::shared().other_host_key};
  HttpsServer rogue{TestPki::shared().rogue_cert, TestPki::shared().rogue_key};

  HttpPeers() {
    for (HttpsServer* s : {&good, &other_host, &rogue}) {
      const std::string error = s->start();
      if (!error.empty()) throw std::runtime_error(error);
    }
  }

  HttpSettings settings() const {
    return {"127.0.0.1:" + std::to_string(good.port()), TestPki::shared().ca_file};
  }
};

HttpPeers& http_peers() {
  static HttpPeers peers;
  return peers;
}

enum class Peer { Good, OtherHost, Rogue };

struct HttpRow {
  const char* name;
  Peer peer = Peer::Good;
  // Sets the routes this row needs on the server and answers the request's address.
  std::function<std::string(HttpsServer&)> setup;
  std::function<void(HttpRequest&)> tweak;  // time-outs, cap, ...
  std::optional<HttpErrorKind> error;       // none: the request succeeds
  long status = 0;                          // the status expected (success or Status error)
  std::function<void(const HttpResponse&, const HttpsServer&)> check;
};

void PrintTo(const HttpRow& row, std::ostream* os) { *os << row.name; }

HttpsRoute http_body_route(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpsRoute r;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

std::string http_route(HttpsServer& s, const std::string& target, HttpsRoute route) {
  s.set_route(target, std::move(route));
  return target;
}

void http_short_read(HttpRequest& r) { r.read_timeout = 300ms; }

const HttpRow kHttpRows[] = {
    {"Ok200",
     Peer::Good,
     [](HttpsServer& s) {
       return http_route(s, "/ok", http_body_route("[{\"name\":\"x\"}]", {{"Content-Type", "application/json"}}));
     },
     [](HttpRequest& r) { r.headers = {{"User-Agent", "Vedur-Desktop"}, {"Accept", "application/json"}}; },
     std::nullopt, 200,
     [](const HttpResponse& resp, const HttpsServer& s) {
       EXPECT_EQ(resp.body, "[{\"name\":\"x\"}]");
       EXPECT_FALSE(resp.truncated);
       EXPECT_EQ(resp.header("CONTENT-TYPE"), "application/json");
       auto log = s.requests();
       auto it = std::find_if(log.begin(), log.end(), [](auto& q) { return q.target == "/ok"; });
       ASSERT_NE(it, log.end());
       EXPECT_EQ(it->method, "GET");
       EXPECT_EQ(it->header("user-agent"), "Vedur-Desktop");
       EXPECT_EQ(it->header("accept"), "application/json");
       EXPECT_NE(it->header("accept-encoding").value_or("").find("gzip"), std::string::npos);
     }},
    {"NotFound404", Peer::Good, [](HttpsServer& s) { HttpsRoute r = http_body_route("gone"); r.status = 404; return http_route(s, "/missing", r); },
     nullptr, HttpErrorKind::Status, 404, nullptr},
    {"ServerError500", Peer::Good, [](HttpsServer& s) { HttpsRoute r; r.status = 500; return http_route(s, "/boom", r); },
     nullptr, HttpErrorKind::Status, 500, nullptr},
    {"NoContent204", Peer::Good, [](HttpsServer& s) { HttpsRoute r; r.status = 204; return http_route(s, "/none", r); },
     nullptr, std::nullopt, 204, [](const HttpResponse& resp, const HttpsServer&) { EXPECT_TRUE(resp.body.empty()); }},
    {"EmptyBody", Peer::Good, [](HttpsServer& s) { return http_route(s, "/empty", http_body_route("")); },
     nullptr, std::nullopt, 200, [](const HttpResponse& resp, const HttpsServer&) { EXPECT_TRUE(resp.body.empty()); }},
    {"RedirectToHttpsFollowed",
     Peer::Good,
     [](HttpsServer& s) {
       http_route(s, "/target", http_body_route("moved here"));
       HttpsRoute r;
       r.status = 301;
       r.redirect_to = s.url("/target");
       return http_route(s, "/moved", r);
     },
     nullptr, std::nullopt, 200,
     [](const HttpResponse& resp, const HttpsServer& s) {
       EXPECT_EQ(resp.body, "moved here");
       EXPECT_EQ(resp.url, s.url("/target"));
     }},
    {"RedirectToHttpRefused",
     Peer::Good,
     [](HttpsServer& s) {
       HttpsRoute r;
       r.redirect_to = "http://127.0.0.1:" + std::to_string(s.port()) + "/plain";
       return http_route(s, "/to-http", r);
     },
     nullptr, HttpErrorKind::Redirect, 0,
     nullptr},
    {"RedirectLoop",
     Peer::Good,
     [](HttpsServer& s) {
       HttpsRoute r;
       r.redirect_to = s.url("/loop");
       return http_route(s, "/loop", r);
     },
     nullptr, HttpErrorKind::Redirect, 0,
     // The first request and five redirects, then the client gives up.
     [](const HttpResponse&, const HttpsServer& s) { EXPECT_EQ(s.request_count("/loop"), 6u); }},
    {"WrongHostName", Peer::OtherHost, [](HttpsServer& s) { return http_route(s, "/ok", http_body_route("x")); },
     nullptr, HttpErrorKind::Tls, 0,
     [](const HttpResponse&, const HttpsServer& s) { EXPECT_EQ(s.request_count("/ok"), 0u); }},
    {"UntrustedCa", Peer::Rogue, [](HttpsServer& s) { return http_route(s, "/ok", http_body_route("x")); },
     nullptr, HttpErrorKind::Tls, 0,
     [](const HttpResponse&, const HttpsServer& s) { EXPECT_EQ(s.request_count("/ok"), 0u); }},
    {"CloseMidBody",
     Peer::Good,
     [](HttpsServer& s) {
       HttpsRoute r;
       r.generated_size = 200'000;
       r.close_after = 50'000;
       return http_route(s, "/cut", r);
     },
     nullptr, HttpErrorKind::Read, 0, nullptr},
    {"StallBeforeHeaders",
     Peer::Good,
     [](HttpsServer& s) {
       HttpsRoute r;
       r.body = "never";
       r.stall_after = 0;
       return http_route(s, "/stall-head", r);
     },
     http_short_read, HttpErrorKind::Timeout, 0, nullptr},
    {"StallMidBody",
     Peer::Good,
     [](HttpsServer& s) {
       HttpsRoute r;
       r.generated_size = 10'000;
       r.stall_after = 100;
       return http_route(s, "/stall-body", r);
     },
     http_short_read, HttpErrorKind::Timeout, 200, nullptr},
    // The read time-out is per wait, not for the whole body: 30 pieces 80 ms apart take 2.4 s
    // and pass a 1.2 s read time-out (each wait is far below it, even on a busy machine)...
    {"SlowDripWithinReadTimeout",
     Peer::Good,
     [](HttpsServer& s) {
       HttpsRoute r;
       r.body = "drip-drip-drip-drip-drip-drip-";
       r.drip_interval = 80ms;
       return http_route(s, "/drip", r);
     },
     [](HttpRequest& r) { r.read_timeout = 1200ms; }, std::nullopt, 200,
     [](const HttpResponse& resp, const HttpsServer&) { EXPECT_EQ(resp.body, "drip-drip-drip-drip-drip-drip-"); }},
    // ...while pieces further apart than the read time-out fail it.
    {"SlowDripPastReadTimeout",
     Peer::Good,
     [](HttpsServer& s) {
       HttpsRoute r;
       r.body = "drip";
       r.drip_interval = 900ms;
       return http_route(s, "/drip-slow", r);
     },
     http_short_read, HttpErrorKind::Timeout, 200, nullptr},
    {"OverTheCapIsCut",
     Peer::Good,
     [](HttpsServer& s) {
       HttpsRoute r;
       r.generated_size = kDefaultBodyCap + 100'000;
       return http_route(s, "/huge", r);
     },
     nullptr, std::nullopt, 200,
     [](const HttpResponse& resp, const HttpsServer&) {
       EXPECT_TRUE(resp.truncated);
       ASSERT_EQ(resp.body.size(), kDefaultBodyCap);
       EXPECT_TRUE(vedur_peers::https_is_generated(resp.body));
     }},
    {"ExactlyTheCapIsWhole",
     Peer::Good,
     [](HttpsServer& s) {
       HttpsRoute r;
       r.generated_size = 4096;
       return http_route(s, "/exact", r);
     },
     [](HttpRequest& r) { r.body_cap = 4096; r.over_cap = OverCap::Fail; }, std::nullopt, 200,
     [](const HttpResponse& resp, const HttpsServer&) {
       EXPECT_FALSE(resp.truncated);
       EXPECT_EQ(resp.body.size(), 4096u);
     }},
    {"OverTheCapFailsWhenAsked",
     Peer::Good,
     [](HttpsServer& s) {
       HttpsRoute r;
       r.generated_size = 4097;
       return http_route(s, "/one-over", r);
     },
     [](HttpRequest& r) { r.body_cap = 4096; r.over_cap = OverCap::Fail; }, HttpErrorKind::TooLarge, 200, nullptr},
    {"GzipBodyDecoded", Peer::Good,
     [](HttpsServer& s) {
       return http_route(s, "/gz", http_body_route(vedur_peers::https_gzip("[1,2,3] compressed"), {{"Content-Encoding", "gzip"}}));
     },
     nullptr, std::nullopt, 200,
     [](const HttpResponse& resp, const HttpsServer&) { EXPECT_EQ(resp.body, "[1,2,3] compressed"); }},
    {"DeflateBodyDecoded", Peer::Good,
     [](HttpsServer& s) {
       return http_route(s, "/deflate", http_body_route(vedur_peers::https_deflate("deflated words"), {{"Content-Encoding", "deflate"}}));
     },
     nullptr, std::nullopt, 200,
     [](const HttpResponse& resp, const HttpsServer&) { EXPECT_EQ(resp.body, "deflated words"); }},
    // A small gzip body that expands past the cap: the cap counts decoded bytes.
    {"GzipBombCutAtCap", Peer::Good,
     [](HttpsServer& s) {
       static const std::string bomb = vedur_peers::https_gzip_zeros(kDefaultBodyCap + 4 * kMiB);
       return http_route(s, "/bomb", http_body_route(bomb, {{"Content-Encoding", "gzip"}}));
     },
     nullptr, std::nullopt, 200,
     [](const HttpResponse& resp, const HttpsServer&) {
       EXPECT_TRUE(resp.truncated);
       ASSERT_EQ(resp.body.size(), kDefaultBodyCap);
       EXPECT_EQ(resp.body.find_first_not_of('\0'), std::string::npos);
     }},
    {"GzipBombFailsWhenAsked", Peer::Good,
     [](HttpsServer& s) {
       static const std::string bomb = vedur_peers::https_gzip_zeros(8 * kMiB);
       return http_route(s, "/bomb-strict", http_body_route(bomb, {{"Content-Encoding", "gzip"}}));
     },
     [](HttpRequest& r) { r.body_cap = kMiB; r.over_cap = OverCap::Fail; }, HttpErrorKind::TooLarge, 200, nullptr},
    {"BrokenGzip", Peer::Good,
     [](HttpsServer& s) {
       return http_route(s, "/bad-gz", http_body_route("this is not gzip at all", {{"Content-Encoding", "gzip"}}));
     },
     nullptr, HttpErrorKind::Read, 200, nullptr},
};

class HttpServerRows : public ::testing::TestWithParam<HttpRow> {};

TEST_P(HttpServerRows, Fetch) {
  const HttpRow& row = GetParam();
  HttpPeers& peers = http_peers();
  HttpsServer& server = row.peer == Peer::Good        ? peers.good
                        : row.peer == Peer::OtherHost ? peers.other_host
                                                      : peers.rogue;
  HttpRequest request;
  request.url = server.url(row.setup(server));
  if (row.tweak) row.tweak(request);
  auto result = http_get(request, peers.settings());
  if (row.error) {
    ASSERT_FALSE(result.has_value()) << "status " << result->status;
    EXPECT_EQ(to_string(result.error().kind), to_string(*row.error)) << result.error().text();
    EXPECT_FALSE(result.error().text().empty());
    if (*row.error == HttpErrorKind::Status) {
      EXPECT_EQ(result.error().status, row.status);
      EXPECT_NE(result.error().text().find(std::to_string(row.status)), std::string::npos)
          << result.error().text();
    }
  } else {
    ASSERT_TRUE(result.has_value()) << to_string(result.error().kind) << ": " << result.error().text();
    EXPECT_EQ(result->status, row.status);
  }
  static const HttpResponse kNoResponse;
  if (row.check) row.check(result.has_value() ? *result : kNoResponse, server);
}

INSTANTIATE_TEST_SUITE_P(Http, HttpServerRows, ::testing::ValuesIn(kHttpRows),
                         [](const auto& info) { return std::string(info.param.name); });

// --- requests refused before any connection ------------------------------------------------------

TEST(HttpClient, AddressesRefusedWithoutConnecting) {
  HttpPeers& peers = http_peers();
  const size_t before = peers.good.connections();
  struct Case {
    std::string url;
    HttpSettings settings;
    HttpErrorKind kind;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(peers.good.port()) + "/ok", peers.settings(), HttpErrorKind::BadUrl},
      {"HTTP://127.0.0.1:" + std::to_string(peers.good.port()) + "/ok", peers.settings(), HttpErrorKind::BadUrl},
      {"ftp://127.0.0.1/ok", peers.settings(), HttpErrorKind::BadUrl},
      {"127.0.0.1/ok", peers.settings(), HttpErrorKind::BadUrl},
      {"https://", peers.settings(), HttpErrorKind::BadUrl},
      {"/ok", HttpSettings{"", TestPki::shared().ca_file}, HttpErrorKind::NoHost},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.url = c.url;
    auto result = http_get(request, c.settings);
    ASSERT_FALSE(result.has_value()) << c.url;
    EXPECT_EQ(to_string(result.error().kind), to_string(c.kind)) << c.url << ": " << result.error().text();
  }
  EXPECT_EQ(peers.good.connections(), before);
}

TEST(HttpClient, NoHostErrorSaysSo) {
  HttpRequest request;
  request.url = "/api/list";
  auto result = http_get(request, HttpSettings{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, HttpErrorKind::NoHost);
  EXPECT_NE(result.error().text().find("no HTTPS host"), std::string::npos) << result.error().text();
}

TEST(HttpClient, PathJoinsTheConfiguredHost) {
  HttpPeers& peers = http_peers();
  peers.good.set_route("/api/joined?x=1", http_body_route("joined"));
  HttpRequest request;
  request.url = "/api/joined?x=1";
  auto result = http_get(request, peers.settings());
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->body, "joined");
  EXPECT_EQ(result->url, peers.good.url("/api/joined?x=1"));
}

TEST(HttpClient, ProcessSettingsAreUsedByDefault) {
  HttpPeers& peers = http_peers();
  peers.good.set_route("/api/global", http_body_route("global"));
  const HttpSettings saved = http_settings();
  set_http_settings(peers.settings());
  HttpRequest request;
  request.url = "/api/global";
  auto result = http_get(request);
  set_http_settings(saved);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->body, "global");
}

TEST(HttpClient, SystemStoreDoesNotTrustTheTestCa) {
  HttpPeers& peers = http_peers();
  peers.good.set_route("/sys", http_body_route("x"));
  HttpRequest request;
  request.url = peers.good.url("/sys");
  auto result = http_get(request, HttpSettings{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, HttpErrorKind::Tls) << result.error().text();
  // The request's own CA file wins over the settings' empty one.
  request.ca_file = TestPki::shared().ca_file;
  auto trusted = http_get(request, HttpSettings{});
  ASSERT_TRUE(trusted.has_value()) << trusted.error().text();
}

TEST(HttpClient, ConnectionRefusedIsAConnectError) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);  // nobody listens on that port now
  HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  auto result = http_get(request, http_peers().settings());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, HttpErrorKind::Connect) << result.error().text();
}

TEST(HttpClient, PeerHandlerAnswersTargetsWithoutARoute) {
  HttpPeers& peers = http_peers();
  HttpRequest request;
  request.url = peers.good.url("/dyn/abc?q=1");
  auto unrouted = http_get(request, peers.settings());
  ASSERT_FALSE(unrouted.has_value());
  EXPECT_EQ(unrouted.error().status, 404);
  peers.good.set_handler([&](const vedur_peers::HttpsLoggedRequest& q) {
    return http_body_route("echo " + q.target + " after " + std::to_string(peers.good.request_count(q.target)));
  });
  auto echoed = http_get(request, peers.settings());
  peers.good.set_handler(nullptr);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().text();
  EXPECT_EQ(echoed->body, "echo /dyn/abc?q=1 after 2");
}

// A listener that takes the connection but never answers the TLS handshake.
TEST(HttpClient, SilentListenerHitsTheConnectTimeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  request.connect_timeout = 300ms;
  auto result = http_get(request, http_peers().settings());
  ::close(fd);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, HttpErrorKind::Connect) << result.error().text();
}

// --- progress and cancellation ------------------------------------------------------------------

TEST(HttpClient, ProgressCountsEveryBodyByte) {
  HttpPeers& peers = http_peers();
  struct Case {
    const char* target;
    HttpsRoute route;
    uint64_t size;
    std::optional<uint64_t> total;
  } cases[] = {
      {"/progress-plain", [] { HttpsRoute r; r.generated_size = 3 * kMiB + 7; return r; }(), 3 * kMiB + 7, 3 * kMiB + 7},
      {"/progress-gz", http_body_route(vedur_peers::https_gzip(std::string(200'000, 'z')), {{"Content-Encoding", "gzip"}}),
       200'000, std::nullopt},
  };
  for (auto& c : cases) {
    peers.good.set_route(c.target, c.route);
    uint64_t sum = 0, last = 0, calls = 0;
    bool monotonic = true, totals_right = true;
    HttpRequest request;
    request.url = peers.good.url(c.target);
    request.on_progress = [&](const HttpProgress& p) {
      ++calls;
      sum += p.chunk;
      monotonic = monotonic && p.received == last + p.chunk;
      last = p.received;
      totals_right = totals_right && p.total == c.total;
    };
    auto result = http_get(request, peers.settings());
    ASSERT_TRUE(result.has_value()) << c.target << ": " << result.error().text();
    EXPECT_EQ(result->body.size(), c.size) << c.target;
    EXPECT_EQ(sum, c.size) << c.target;
    EXPECT_GT(calls, 1u) << c.target;
    EXPECT_TRUE(monotonic) << c.target;
    EXPECT_TRUE(totals_right) << c.target;
  }
}

TEST(HttpClient, CancelDuringTheBodyStopsTheRequest) {
  HttpPeers& peers = http_peers();
  HttpsRoute r;
  r.generated_size = 32 * kMiB;
  peers.good.set_route("/cancel-body", r);
  std::atomic<bool> cancel{false};
  uint64_t received = 0;
  HttpRequest request;
  request.url = peers.good.url("/cancel-body");
  request.cancel = &cancel;
  request.on_progress = [&](const HttpProgress& p) {
    received = p.received;
    cancel.store(true);
  };
  auto result = http_get(request, peers.settings());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, HttpErrorKind::Cancelled) << result.error().text();
  EXPECT_LT(received, 32 * kMiB);
}

TEST(HttpClient, CancelWhileWaitingForAStalledServer) {
  HttpPeers& peers = http_peers();
  HttpsRoute r;
  r.body = "never";
  r.stall_after = 0;
  peers.good.set_route("/cancel-stall", r);
  std::atomic<bool> cancel{false};
  HttpRequest request;
  request.url = peers.good.url("/cancel-stall");
  request.cancel = &cancel;
  // Only the cancel can end the request before this read time-out does.
  request.read_timeout = vedur::test::kPatience;
  std::thread raiser([&] {
    (void)vedur::test::eventually([&] { return peers.good.request_count("/cancel-stall") > 0; });
    cancel.store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = http_get(request, peers.settings());
  raiser.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, HttpErrorKind::Cancelled) << result.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, request.read_timeout);
}

// --- fault plan and threads ---------------------------------------------------------------------

TEST(HttpClient, FaultPlanFailsOrEmptiesTheNamedCall) {
  using vedur::os::sim::Fault;
  using vedur::os::sim::FaultKind;
  using vedur::os::sim::FaultPlan;
  HttpPeers& peers = http_peers();
  peers.good.set_route("/faulted", http_body_route("real body"));
  HttpRequest request;
  request.url = peers.good.url("/faulted");
  request.fault_call = "http.test_list";
  const size_t before = peers.good.request_count("/faulted");

  FaultPlan::global().add(Fault{.call = "http.test_list", .kind = FaultKind::Fail, .message = "planned outage"});
  auto failed = http_get(request, peers.settings());
  FaultPlan::global().clear();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, HttpErrorKind::Fault);
  EXPECT_EQ(failed.error().text(), "planned outage");

  FaultPlan::global().add(Fault{.call = "http.test_list", .kind = FaultKind::Empty});
  auto empty = http_get(request, peers.settings());
  FaultPlan::global().clear();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->status, 200);
  EXPECT_TRUE(empty->body.empty());
  EXPECT_EQ(peers.good.request_count("/faulted"), before);

  // Another call's name is not affected.
  FaultPlan::global().add(Fault{.call = "http.other", .kind = FaultKind::Fail});
  auto real = http_get(request, peers.settings());
  FaultPlan::global().clear();
  ASSERT_TRUE(real.has_value()) << real.error().text();
  EXPECT_EQ(real->body, "real body");
}

TEST(HttpClient, ManyThreadsFetchAtOnce) {
  HttpPeers& peers = http_peers();
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) {
    peers.good.set_route("/t" + std::to_string(i), http_body_route(std::string(10'000 + i, static_cast<char>('A' + i))));
  }
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      HttpRequest request;
      request.url = "/t" + std::to_string(i);
      auto result = http_get(request, peers.settings());
      if (result && result->body == std::string(10'000 + i, static_cast<char>('A' + i))) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads);
}

}  // namespace
