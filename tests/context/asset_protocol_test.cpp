// Serving the embedded front end: request addresses to files through the fallbacks (with their
// log lines), escapes and ill-formed UTF-8, the not-found error, content types, and the
// content-security policy with the page hashes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/asset_protocol.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace vedur::test {
const context::AssetTableData& fixture_asset_data();
}

using namespace vedur;
using namespace vedur::context;
using core::log::Level;

namespace {

constexpr std::string_view kOrigin = "app://localhost";
constexpr std::string_view kTarget = "app_lib::context::assets";

std::vector<uint8_t> fixture_file(const std::string& rel) {
  const std::string s = test::slurp(std::string(VEDUR_ASSET_FIXTURE_DIR) + "/" + rel);
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::string header(const AssetResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

}  // namespace

TEST(AssetProtocol, RequestsReachTheirFilesThroughTheFallbacks) {
  const AssetTable table(test::fixture_asset_data());
  struct Case {
    std::string url;
    std::string key;           // the key that answers
    std::vector<std::string> debug;  // the fallback lines, in order
    std::string content_type;
  };
  const std::string R = "\xef\xbf\xbd";
  const Case cases[] = {
      {"app://localhost", "/index.html", {}, "text/html"},
      {"app://localhost/", "/index.html", {}, "text/html"},
      {"app://localhost/login",
       "/index.html",
       {"asset `login` not found; fallback to login.html",
        "asset `login` not found; fallback to login/index.html",
        "asset `login` not found; fallback to index.html"},
       "text/html"},
      {"app://localhost/assets/app.js/", "/assets/app.js", {}, "text/javascript"},
      {"app://localhost/Index.html",
       "/index.html",
       {"asset `Index.html` not found; fallback to Index.html.html",
        "asset `Index.html` not found; fallback to Index.html/index.html",
        "asset `Index.html` not found; fallback to index.html"},
       "text/html"},
      {"app://localhost/favicon.svg?v=3", "/favicon.svg", {}, "image/svg+xml"},
      {"app://localhost/assets/style.css#top", "/assets/style.css", {}, "text/css"},
      {"app://localhost/about", "/about.html", {"asset `about` not found; fallback to about.html"}, "text/html"},
      {"app://localhost/docs/",
       "/docs/index.html",
       {"asset `docs` not found; fallback to docs.html", "asset `docs` not found; fallback to docs/index.html"},
       "text/html"},
      {"app://localhost//about.html", "/about.html", {}, "text/html"},
      {"app://localhost/./assets/../assets/app.js", "/index.html",
       {"asset `./assets/../assets/app.js` not found; fallback to ./assets/../assets/app.js.html",
        "asset `./assets/../assets/app.js` not found; fallback to ./assets/../assets/app.js/index.html",
        "asset `./assets/../assets/app.js` not found; fallback to index.html"},
       "text/html"},
      // escapes: letters, the space and a non-ASCII name, a backslash, a "/" and a bad escape
      {"app://localhost/%61bout.html", "/about.html", {}, "text/html"},
      {"app://localhost/caf%C3%A9%20menu.txt", "/caf\xc3\xa9 menu.txt", {}, "text/plain"},
      {"app://localhost/assets%5Capp.js", "/assets/app.js", {}, "text/javascript"},
      {"app://localhost/%2Fabout.html", "/about.html", {}, "text/html"},
      {"app://localhost/empty%2etxt", "/empty.txt", {}, "text/plain"},
      {"app://localhost/x%zz%4", "/index.html",
       {"asset `x%zz%4` not found; fallback to x%zz%4.html",
        "asset `x%zz%4` not found; fallback to x%zz%4/index.html",
        "asset `x%zz%4` not found; fallback to index.html"},
       "text/html"},
      // ill-formed UTF-8 is replaced, so the Latin-1 spelling of the name matches nothing
      {"app://localhost/caf%E9%20menu.txt", "/index.html",
       {"asset `caf" + R + " menu.txt` not found; fallback to caf" + R + " menu.txt.html",
        "asset `caf" + R + " menu.txt` not found; fallback to caf" + R + " menu.txt/index.html",
        "asset `caf" + R + " menu.txt` not found; fallback to index.html"},
       "text/html"},
      // another origin asks for the page
      {"https://elsewhere.example/assets/app.js", "/index.html", {}, "text/html"},
      {"app://localhost/assets/noise.bin", "/assets/noise.bin", {}, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    auto r = serve_asset(table, c.url, {kOrigin, std::nullopt});
    ASSERT_TRUE(r) << c.url << ": " << r.error();
    EXPECT_EQ(r->status, 200) << c.url;
    EXPECT_EQ(r->key, c.key) << c.url;
    EXPECT_EQ(r->body, fixture_file(c.key.substr(1))) << c.url;
    EXPECT_EQ(r->headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", c.content_type}}))
        << c.url;
    EXPECT_EQ(logs.messages_at(Level::Debug), c.debug) << c.url;
    EXPECT_TRUE(logs.messages_at(Level::Error).empty()) << c.url;
    for (const auto& line : logs.lines()) EXPECT_EQ(line.target, kTarget);
  }
}

TEST(AssetProtocol, NoPageAndNoFileIsTheNotFoundError) {
  // An empty table, and one whose page stream is damaged: both miss every candidate.
  const AssetTableData& fixture = test::fixture_asset_data();
  std::vector<AssetEntry> entries(fixture.assets.entries.begin(), fixture.assets.entries.end());
  const uint8_t junk[] = {0xff, 0xff, 0xff, 0xff};
  for (auto& e : entries) {
    if (e.key == "/index.html") e.stored = junk;
  }
  AssetTableData damaged = fixture;
  damaged.assets.entries = entries;

  for (const AssetTable& table : {AssetTable(), AssetTable(damaged)}) {
    test::LogCapture logs;
    auto r = serve_asset(table, "app://localhost/login?x=1", {kOrigin, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "asset not found: login");
    EXPECT_EQ(logs.messages_at(Level::Debug).size(), 3u);
    EXPECT_EQ(logs.messages_at(Level::Error), std::vector<std::string>{"asset not found: login"});

    auto page = serve_asset(table, "app://localhost/", {kOrigin, std::nullopt});
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), "asset not found: index.html");
  }
  // The damaged table still serves its other files.
  EXPECT_TRUE(serve_asset(AssetTable(damaged), "app://localhost/about", {kOrigin, std::nullopt}));
}

TEST(AssetProtocol, RequestPathsAreCutDecodedAndTrimmed) {
  const std::pair<std::string, std::string> cases[] = {
      {"app://localhost", "index.html"},
      {"app://localhost/", "index.html"},
      {"app://localhost//", ""},  // one trailing "/" goes, then the leading one
      {"app://localhost/%2F", "/"},  // an escaped "/" is decoded after the trailing one went
      {"app://localhost/a/b/", "a/b"},
      {"app://localhost/a?b/c#d", "a"},
      {"app://localhost/a#b?c", "a"},
      {"app://localhost?x", "index.html"},
      {"app://localhostile/x", "ile/x"},  // only the origin's own text is cut
      {"app://other/x", "index.html"},
      {"", "index.html"},
      {"app://localhost/%41%42%4a%4A%7e", "ABJJ~"},
      {"app://localhost/%F0%9F%8E%AE", "\xf0\x9f\x8e\xae"},
      {"app://localhost/%ED%A0%80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"app://localhost/a%00b", std::string("a\0b", 3)},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(asset_request_path(url, kOrigin), path) << url;
}

TEST(AssetProtocol, ContentTypeByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-CWnrPbMC.js", "text/javascript"},
      {"/assets/x.mjs", "text/javascript"},
      {"/assets/index-CBqmgdEc.css", "text/css"},
      {"/staticwebapp.config.json", "application/json"},
      {"/assets/rnnoise-lVVwgm0Y.wasm", "application/wasm"},
      {"/favicon.svg", "image/svg+xml"},
      {"/favicon-32.png", "image/png"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/assets/geist-latin-wght-normal-BgDaEnEv.woff2", "font/woff2"},
      {"/sounds/ring.mp3", "audio/mpeg"},
      {"/robots.txt", "text/plain"},
      {"/PHOTO.JPG", "image/jpeg"},
      {"/README", "application/octet-stream"},
      {"/dir.v2/README", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(asset_content_type(key), type) << key;
}

TEST(AssetProtocol, APolicyGetsThePageHashesWhereItHasTheDirectives) {
  // The fixture's four script hashes, plus a page of its own with an inline style and script.
  const AssetTableData& fixture = test::fixture_asset_data();
  const CspHash own[] = {{CspHashKind::Style, "'sha256-st'"}, {CspHashKind::Script, "'sha256-in'"}};
  const PageHashEntry pages[] = {{"/about.html", own}};
  const Displacement one_pair[] = {{0, 0}};
  AssetTableData data = fixture;
  data.inline_hashes = {fixture.assets.hash_key, one_pair, pages};
  const AssetTable table(data);
  std::string files;
  for (const CspHash& h : fixture.script_hashes) files += " " + std::string(h.source);
  ASSERT_EQ(fixture.script_hashes.size(), 4u);

  struct Case {
    std::string url;
    std::string policy;
    std::string sent;
  };
  const Case cases[] = {
      // a page: scripts to script-src, styles to style-src
      {"app://localhost/", "default-src 'self'; script-src 'self'; style-src 'self'",
       "default-src 'self'; script-src 'self'" + files + "; style-src 'self'"},
      {"app://localhost/about", "script-src 'self'; style-src 'unsafe-inline'",
       "script-src 'self'" + files + " 'sha256-in'; style-src 'unsafe-inline' 'sha256-st'"},
      // a route answered with the page is a page too
      {"app://localhost/login", "script-src 'none'", "script-src 'none'" + files},
      // no such directives: the policy as it is
      {"app://localhost/", "default-src 'self'; img-src *", "default-src 'self'; img-src *"},
      // names without regard to case, the first of two, white space and empty directives
      {"app://localhost/", "  SCRIPT-SRC 'self' ;;script-src 'none';  ",
       "SCRIPT-SRC 'self'" + files + "; script-src 'none'"},
      {"app://localhost/", "script-src\t'self'", "script-src\t'self'" + files},
      {"app://localhost/", "script-src-elem 'self'", "script-src-elem 'self'"},
      // files that are not pages get the policy unchanged
      {"app://localhost/assets/app.js", "script-src 'self'", "script-src 'self'"},
      {"app://localhost/top.js", "default-src 'self'; script-src 'self'", "default-src 'self'; script-src 'self'"},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(table, c.url, {kOrigin, c.policy});
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(header(*r, "Content-Security-Policy"), c.sent) << c.url << " under " << c.policy;
    EXPECT_EQ(r->headers.size(), 2u);
  }
  // With no policy configured there is no header at all.
  auto r = serve_asset(table, "app://localhost/", {kOrigin, std::nullopt});
  ASSERT_TRUE(r);
  EXPECT_EQ(header(*r, "Content-Security-Policy"), "<none>");
}
