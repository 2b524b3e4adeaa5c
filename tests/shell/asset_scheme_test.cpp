// The app scheme's handler: requests answered from the asset table off the calling thread,
// the not-found error as a 404, and the configured policy as a header.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "shell/asset_scheme.h"
#include "support/files.h"
#include "support/wait.h"

using namespace vedur;

namespace {

// Runs the handler on one request and waits for its answer, delivered through an event loop
// that runs each posted closure at once. Also answers the thread that delivered.
std::pair<os::shell::SchemeResponse, std::thread::id> fetch(const os::shell::SchemeHandler& handler,
                                                             std::string uri) {
  std::promise<std::pair<os::shell::SchemeResponse, std::thread::id>> answer;
  auto got = answer.get_future();
  os::shell::SchemeResponder responder(
      [](std::function<void()> fn) {
        fn();
        return true;
      },
      [&answer](os::shell::SchemeResponse r) { answer.set_value({std::move(r), std::this_thread::get_id()}); });
  os::shell::SchemeRequest request;
  request.method = "GET";
  request.uri = std::move(uri);
  handler(std::move(request), responder);
  EXPECT_EQ(got.wait_for(test::kPatience), std::future_status::ready);
  return got.get();
}

std::vector<uint8_t> frontend_file(const std::string& rel) {
  const std::string s = test::slurp(std::string(VEDUR_FIXTURES) + "/../../frontend/" + rel);
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace

TEST(AssetScheme, ServesTheEmbeddedFrontEndOffTheCallingThread) {
  const auto ctx = context::generated_context(context::embedded_assets());
  ASSERT_FALSE(ctx.config.security.csp);
  const auto handler = shell::asset_scheme_handler(ctx.assets, ctx.config.security.csp);

  for (const char* uri : {"vedur-app://localhost/", "vedur-app://localhost/index.html",
                          "vedur-app://localhost/some/route?x=1"}) {
    auto [r, thread] = fetch(handler, uri);
    EXPECT_EQ(r.status, 200) << uri;
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/html"}})) << uri;
    EXPECT_EQ(r.body, frontend_file("index.html")) << uri;
    EXPECT_NE(thread, std::this_thread::get_id()) << "decoded on the caller's thread";
  }
}

TEST(AssetScheme, NotFoundIsA404AndAPolicyIsAHeader) {
  const auto empty = shell::asset_scheme_handler(std::make_shared<const context::AssetTable>(), std::nullopt);
  auto [missing, t1] = fetch(empty, "vedur-app://localhost/login");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(std::string(missing.body.begin(), missing.body.end()), "asset not found: login");
  EXPECT_EQ(missing.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain; charset=utf-8"}}));

  const auto assets = std::make_shared<const context::AssetTable>(context::embedded_assets());
  const auto with_policy = shell::asset_scheme_handler(assets, "default-src 'self'; script-src 'self'");
  auto [page, t2] = fetch(with_policy, "vedur-app://localhost/");
  std::string want = "default-src 'self'; script-src 'self'";
  for (const auto& h : assets->page_hashes("/index.html")) want += " " + std::string(h.source);
  ASSERT_EQ(page.headers.size(), 2u);
  EXPECT_EQ(page.headers[1], (std::pair<std::string, std::string>{"Content-Security-Policy", want}));
}
