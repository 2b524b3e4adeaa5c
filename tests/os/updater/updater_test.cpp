// The updater end to end: a check against a loopback HTTPS endpoint (test CA), the release
// record, the download, the minisign check with keys and signatures made by the real minisign
// tool, and the install that starts the stand-in installer.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "support/log_capture.h"
#include "updater_fixture.h"

namespace vedur::test {
namespace {

using os::shell::plugins::UpdateRelease;
using os::shell::plugins::Updater;
using os::shell::plugins::UpdateRequestOptions;

enum class UpdExpect { Installed, NoUpdate, Refused };

void PrintTo(UpdExpect e, std::ostream* os) {
  *os << (e == UpdExpect::Installed ? "installed" : e == UpdExpect::NoUpdate ? "no update" : "refused");
}

// What one row serves and configures; rows change the defaults (a newer release, signed by key
// a, package and record on the trusted server).
struct UpdCase {
  UpdWorld& w;
  UpdTemp& t;
  std::string package;       // what was signed
  std::string served;        // what the server sends as the package
  std::string sig_file;      // the signature file's text
  std::string pub_file;      // the configured public key's file
  std::string version = "8.19.0";
  std::string package_url;   // default: the trusted server's /pkg/{n}
  std::string endpoint;
  int status = 200;          // the endpoint's status; 200 sends the record
  std::function<nlohmann::json(const UpdCase&)> record;  // default: top-level url and signature
};

nlohmann::json upd_top_level(const UpdCase& c) {
  return {{"version", c.version},
          {"notes", "fixes"},
          {"pub_date", "2026-12-01T00:00:00Z"},
          {"url", c.package_url},
          {"signature", upd_b64(c.sig_file)}};
}

nlohmann::json upd_platforms(const UpdCase& c) {
  return {{"version", c.version},
          {"notes", nullptr},
          {"pub_date", nullptr},
          {"platforms",
           {{"linux-x86_64", {{"url", "https://127.0.0.1:1/wrong"}, {"signature", "d3Jvbmc="}}},
            {"windows-x86_64", {{"url", c.package_url}, {"signature", upd_b64(c.sig_file)}}}}}};
}

// Replaces the line `index` (0-based) of a minisign file.
std::string upd_with_line(const std::string& file, size_t index, const std::string& line) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < file.size()) {
    size_t end = file.find('\n', start);
    lines.push_back(file.substr(start, end - start));
    start = end == std::string::npos ? file.size() : end + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A public-key file with key a's id and key b's key bytes.
std::string upd_hybrid_key(const UpdWorld& w) {
  auto line = [](const std::string& file) {
    size_t nl = file.find('\n');
    return *core::base64_decode(file.substr(nl + 1, file.find('\n', nl + 1) - nl - 1),
                                core::Base64Padding::Canonical);
  };
  auto a = line(w.a.pub_file);
  auto b = line(w.b.pub_file);
  std::copy(b.begin() + 10, b.end(), a.begin() + 10);
  return "untrusted comment: key a's id over key b\n" + core::base64_encode(a) + "\n";
}

struct UpdRow {
  const char* name;
  std::function<void(UpdCase&)> change;
  UpdExpect expect;
  const char* error_part = "";
};

struct UpdOutcome {
  UpdExpect what = UpdExpect::Refused;
  std::string error;
  pid_t pid = 0;
};

UpdOutcome upd_run(Updater& updater, const UpdateRequestOptions& options = {}) {
  auto found = updater.check(options);
  if (!found) return {UpdExpect::Refused, found.error()};
  if (!*found) return {UpdExpect::NoUpdate, ""};
  auto package = updater.download(**found, options, {});
  if (!package) return {UpdExpect::Refused, package.error()};
  auto pid = updater.install(*package);
  if (!pid) return {UpdExpect::Refused, pid.error()};
  return {UpdExpect::Installed, "", *pid};
}

TEST(Updater, ChecksDownloadsVerifiesAndInstallsOnlyWhatTheKeySigned) {
  UpdWorld& w = UpdWorld::get();
  const UpdRow rows[] = {
      {"top-level record", [](UpdCase&) {}, UpdExpect::Installed},
      {"platforms record", [](UpdCase& c) { c.record = upd_platforms; }, UpdExpect::Installed},
      {"204 no content", [](UpdCase& c) { c.status = 204; }, UpdExpect::NoUpdate},
      {"500", [](UpdCase& c) { c.status = 500; }, UpdExpect::Refused,
       "update endpoint did not respond with a successful status code"},
      {"equal version", [](UpdCase& c) { c.version = "8.18.3"; }, UpdExpect::NoUpdate},
      {"equal version with build metadata", [](UpdCase& c) { c.version = "8.18.3+7"; }, UpdExpect::NoUpdate},
      {"older version", [](UpdCase& c) { c.version = "8.9.99"; }, UpdExpect::NoUpdate},
      {"pre-release of the running version", [](UpdCase& c) { c.version = "8.18.3-rc.1"; }, UpdExpect::NoUpdate},
      {"version that is no version", [](UpdCase& c) { c.version = "v9"; }, UpdExpect::Refused,
       "is not a semantic version"},
      {"missing url",
       [](UpdCase& c) {
         c.record = [](const UpdCase& c) { auto r = upd_top_level(c); r.erase("url"); return r; };
       },
       UpdExpect::Refused, "the `url` field was not set on the updater response"},
      {"missing signature",
       [](UpdCase& c) {
         c.record = [](const UpdCase& c) { auto r = upd_top_level(c); r.erase("signature"); return r; };
       },
       UpdExpect::Refused, "the `signature` field was not set on the updater response"},
      {"platforms without ours and no top level",
       [](UpdCase& c) {
         c.record = [](const UpdCase& c) { auto r = upd_platforms(c); r["platforms"].erase("windows-x86_64"); return r; };
       },
       UpdExpect::Refused, "the `url` field was not set on the updater response"},
      {"unsigned (empty signature)", [](UpdCase& c) { c.sig_file = ""; }, UpdExpect::Refused,
       "the update signature was refused"},
      {"a byte tampered",
       [](UpdCase& c) { c.served[c.served.size() - 2] ^= 0x01; }, UpdExpect::Refused,
       "does not verify"},
      {"package truncated", [](UpdCase& c) { c.served.resize(c.served.size() - 1); },
       UpdExpect::Refused, "does not verify"},
      {"package grown", [](UpdCase& c) { c.served += "\n"; }, UpdExpect::Refused, "does not verify"},
      {"signed by another key", [](UpdCase& c) { c.sig_file = c.w.sign(c.w.b, c.package); },
       UpdExpect::Refused, "key ids differ"},
      {"another key under the same key id", [](UpdCase& c) { c.pub_file = upd_hybrid_key(c.w); },
       UpdExpect::Refused, "does not verify"},
      {"key id edited in the signature",
       [](UpdCase& c) {
         size_t nl = c.sig_file.find('\n');
         auto bytes = *core::base64_decode(c.sig_file.substr(nl + 1, c.sig_file.find('\n', nl + 1) - nl - 1),
                                           core::Base64Padding::Canonical);
         bytes[2] ^= 0xFF;
         c.sig_file = upd_with_line(c.sig_file, 1, core::base64_encode(bytes));
       },
       UpdExpect::Refused, "key ids differ"},
      {"trusted comment edited",
       [](UpdCase& c) { c.sig_file = upd_with_line(c.sig_file, 2, "trusted comment: timestamp:2 file:vedur-setup"); },
       UpdExpect::Refused, "trusted comment does not verify"},
      {"signature truncated", [](UpdCase& c) { c.sig_file.resize(c.sig_file.size() / 2); },
       UpdExpect::Refused, "the update signature was refused"},
      {"legacy signature (minisign -l)", [](UpdCase& c) { c.sig_file = c.w.sign(c.w.a, c.package, true); },
       UpdExpect::Refused, "legacy signatures"},
      {"package over plain http",
       [](UpdCase& c) { c.package_url = fmt::format("http://127.0.0.1:{}/pkg/plain", c.w.server.port()); },
       UpdExpect::Refused, "must be an https address"},
      {"endpoint over plain http",
       [](UpdCase& c) { c.endpoint = fmt::format("http://127.0.0.1:{}{}", c.w.server.port(), kUpdEndpointPath); },
       UpdExpect::Refused, "update check failed"},
      {"endpoint with an untrusted certificate",
       [](UpdCase& c) { c.endpoint = c.w.rogue.url(kUpdEndpointPath); }, UpdExpect::Refused,
       "update check failed"},
      {"package from a server with an untrusted certificate",
       [](UpdCase& c) { c.package_url = c.w.rogue.url("/pkg/rogue"); }, UpdExpect::Refused,
       "the update download failed"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    UpdTemp t;
    UpdCase c{w, t};
    c.package = t.installer();
    c.served = c.package;
    c.sig_file = w.sign(w.a, c.package);
    c.pub_file = w.a.pub_file;
    std::string pkg_path = fmt::format("/pkg/{}", n++);
    c.package_url = w.server.url(pkg_path);
    c.endpoint = w.server.url(kUpdEndpointPath);
    c.record = upd_top_level;
    row.change(c);
    vedur_peers::HttpsRoute answer;
    answer.status = c.status;
    if (c.status == 200) {
      answer.body = c.record(c).dump();
      answer.headers = {{"Content-Type", "application/json"}};
    }
    w.server.set_route(kUpdRequestPath, answer);
    w.rogue.set_route(kUpdRequestPath, answer);
    vedur_peers::HttpsRoute package;
    package.body = c.served;
    w.server.set_route(pkg_path, package);
    w.rogue.set_route("/pkg/rogue", package);

    Updater updater(upd_config(c.endpoint, c.pub_file, t.install_root));
    UpdOutcome got = upd_run(updater);
    EXPECT_EQ(got.what, row.expect) << got.error;
    if (row.expect == UpdExpect::Refused) {
      EXPECT_NE(got.error.find(row.error_part), std::string::npos) << got.error;
    }
    if (got.what != UpdExpect::Installed) {
      EXPECT_FALSE(fs::exists(t.record)) << "the installer ran";
      EXPECT_TRUE(t.files_left().empty()) << "a package was left: " << t.files_left().front();
      continue;
    }
    ASSERT_EQ(upd_wait(got.pid), 0);
    auto files = t.files_left();
    ASSERT_EQ(files.size(), 1u);
    // The stand-in ran exactly once, as that very file, with the quiet flag alone.
    EXPECT_EQ(slurp(t.record), files[0].string() + "\n--quiet\n");
    EXPECT_EQ(slurp(files[0]), c.package);
    struct stat file_st {}, dir_st{};
    ASSERT_EQ(::stat(files[0].c_str(), &file_st), 0);
    ASSERT_EQ(::stat(files[0].parent_path().c_str(), &dir_st), 0);
    EXPECT_EQ(file_st.st_mode & 07777, 0700u);
    EXPECT_EQ(dir_st.st_mode & 07777, 0700u);
  }
}

TEST(Updater, RequestsTheExactPathWithTheAcceptHeader) {
  UpdWorld& w = UpdWorld::get();
  UpdTemp t;
  size_t before = w.server.requests().size();
  w.server.set_route(kUpdRequestPath, vedur_peers::HttpsRoute{.status = 204});
  // The percent-encoded form of the placeholders, as an address parser stores them, too.
  for (const std::string& path : {std::string(kUpdEndpointPath),
                                 std::string("/api/updates/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D")}) {
    Updater updater(upd_config(w.server.url(path), w.a.pub_file, t.install_root));
    auto found = updater.check({});
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(*found);
  }
  auto requests = w.server.requests();
  ASSERT_EQ(requests.size(), before + 2);
  for (size_t i = before; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].target, "/api/updates/windows/x86_64/8.18.3");
    EXPECT_EQ(requests[i].header("accept"), "application/json");
  }

  // The page's own Accept header replaces the default one; its target names the path.
  Updater updater(upd_config(w.server.url(kUpdEndpointPath), w.a.pub_file, t.install_root));
  w.server.set_route("/api/updates/win_arm-64/x86_64/8.18.3", vedur_peers::HttpsRoute{.status = 204});
  UpdateRequestOptions options;
  options.target = "win_arm-64";
  options.headers = {{"Accept", "application/vnd.release+json"}, {"X-Channel", "beta"}};
  ASSERT_TRUE(updater.check(options));
  auto last = w.server.requests().back();
  EXPECT_EQ(last.target, "/api/updates/win_arm-64/x86_64/8.18.3");
  size_t accepts = 0;
  for (const auto& [name, value] : last.headers) accepts += name == "accept";
  EXPECT_EQ(accepts, 1u);
  EXPECT_EQ(last.header("accept"), "application/vnd.release+json");
  EXPECT_EQ(last.header("x-channel"), "beta");
}

TEST(Updater, LogsTheStatusLineAtErrorLevel) {
  UpdWorld& w = UpdWorld::get();
  UpdTemp t;
  LogCapture log;
  w.server.set_route(kUpdRequestPath, vedur_peers::HttpsRoute{.status = 503});
  Updater updater(upd_config(w.server.url(kUpdEndpointPath), w.a.pub_file, t.install_root));
  auto found = updater.check({});
  ASSERT_FALSE(found);
  bool logged = false;
  for (const auto& line : log.lines()) {
    logged = logged || (line.level == core::log::Level::Error &&
                        line.message == "update endpoint did not respond with a successful status code");
  }
  EXPECT_TRUE(logged);
}

// Hostile page input fails the check clearly and sends nothing.
TEST(Updater, RefusesHostileTargetsAndHeaderValuesBeforeAnyRequest) {
  UpdWorld& w = UpdWorld::get();
  UpdTemp t;
  Updater updater(upd_config(w.server.url(kUpdEndpointPath), w.a.pub_file, t.install_root));
  size_t before = w.server.requests().size();
  struct Row {
    nlohmann::json args;
    const char* error_part;
  };
  const Row rows[] = {
      {{{"target", "../../admin"}}, "invalid update target"},
      {{{"target", "windows/x86_64"}}, "invalid update target"},
      {{{"target", "win dows"}}, "invalid update target"},
      {{{"target", "a%2Fb"}}, "invalid update target"},
      {{{"target", "a?b"}}, "invalid update target"},
      {{{"target", "a#b"}}, "invalid update target"},
      {{{"target", "win\nX-Injected: 1"}}, "invalid update target"},
      {{{"target", ""}}, "invalid update target"},
      {{{"target", "wíndows"}}, "invalid update target"},
      {{{"target", 7}}, "invalid update target"},
      {{{"headers", {{"X-A", "a\r\nX-Injected: 1"}}}}, "holds a line break"},
      {{{"headers", {{"X-A", "a\nb"}}}}, "holds a line break"},
      {{{"headers", {{"X-A", "a\rb"}}}}, "holds a line break"},
      {{{"headers", {{"X-A", std::string("a\0b", 3)}}}}, "holds a line break"},
      {{{"headers", {{"X-A: b\r\nX-B", "c"}}}}, "invalid header name"},
      {{{"headers", {{"", "c"}}}}, "invalid header name"},
      {{{"headers", {{"X A", "c"}}}}, "invalid header name"},
      {{{"headers", nlohmann::json::array({nlohmann::json::array({"X-A", "a\r\n"})})}}, "holds a line break"},
      {{{"headers", {{"X-A", 1}}}}, "must be texts"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.dump());
    auto options = os::shell::plugins::update_options_from_json(row.args);
    ASSERT_FALSE(options);
    EXPECT_NE(options.error().find(row.error_part), std::string::npos) << options.error();
  }
  // The same rules hold for options that reach the updater without the page's parser.
  UpdateRequestOptions direct;
  direct.target = "a/b";
  EXPECT_FALSE(updater.check(direct));
  direct.target.reset();
  direct.headers = {{"X-A", "a\r\nb"}};
  EXPECT_FALSE(updater.check(direct));
  EXPECT_EQ(w.server.requests().size(), before);
}

TEST(Updater, ReportsDownloadProgressThatAddsUpToThePackage) {
  UpdWorld& w = UpdWorld::get();
  UpdTemp t;
  std::string package = t.installer(700 * 1024);
  UpdateRelease release;
  release.version = "8.19.0";
  release.url = w.server.url("/pkg/large");
  release.signature = upd_b64(w.sign(w.a, package));
  vedur_peers::HttpsRoute route;
  route.body = package;
  w.server.set_route("/pkg/large", route);
  Updater updater(upd_config(w.server.url(kUpdEndpointPath), w.a.pub_file, t.install_root));
  using Kind = os::shell::plugins::UpdateProgress::Kind;
  std::vector<os::shell::plugins::UpdateProgress> seen;
  auto got = updater.download(release, {}, [&](const auto& p) { seen.push_back(p); });
  ASSERT_TRUE(got) << got.error();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().kind, Kind::Started);
  EXPECT_EQ(seen.front().content_length, package.size());
  EXPECT_EQ(seen.back().kind, Kind::Finished);
  uint64_t sum = 0;
  for (size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].kind, Kind::Progress);
    sum += seen[i].chunk;
  }
  EXPECT_EQ(sum, package.size());

  // A refused package reports no Finished.
  seen.clear();
  release.signature = upd_b64(w.sign(w.b, package));
  EXPECT_FALSE(updater.download(release, {}, [&](const auto& p) { seen.push_back(p); }));
  for (const auto& p : seen) EXPECT_NE(p.kind, Kind::Finished);
}

TEST(Updater, RefusesAPackageLargerThanTheCapWithNothingWritten) {
  UpdWorld& w = UpdWorld::get();
  UpdTemp t;
  std::string package = t.installer(4096);
  UpdateRelease release;
  release.version = "8.19.0";
  release.url = w.server.url("/pkg/capped");
  release.signature = upd_b64(w.sign(w.a, package));
  vedur_peers::HttpsRoute route;
  route.body = package;
  w.server.set_route("/pkg/capped", route);
  auto config = upd_config(w.server.url(kUpdEndpointPath), w.a.pub_file, t.install_root);
  config.package_cap = 1024;
  Updater updater(config);
  EXPECT_FALSE(updater.download(release, {}, {}));
  EXPECT_TRUE(t.files_left().empty());
}

TEST(UpdaterEndpoint, FillsEveryPlaceholderInBothForms) {
  using os::shell::plugins::render_update_endpoint;
  EXPECT_EQ(render_update_endpoint("https://h/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}",
                                   "8.18.3", "windows", "x86_64", "exe"),
            "https://h/windows/x86_64/8.18.3/exe");
  EXPECT_EQ(render_update_endpoint("https://h/%7B%7Btarget%7D%7D-{{target}}?v=%7B%7Bcurrent_version%7D%7D",
                                   "8.18.3", "windows", "x86_64", "exe"),
            "https://h/windows-windows?v=8.18.3");
  // Placeholders the updater does not know stay as they are.
  EXPECT_EQ(render_update_endpoint("https://h/{{os}}/{{target}}", "1.0.0", "windows", "x86_64", "exe"),
            "https://h/{{os}}/windows");
}

TEST(UpdaterSettings, ReadsTheConfiguredEntryAndRefusesUnsafeOnes) {
  UpdWorld& w = UpdWorld::get();
  nlohmann::json good = {{"endpoints", {"https://u.example/{{target}}"}},
                         {"pubkey", upd_b64(w.a.pub_file)},
                         {"windows", {{"installMode", "quiet"}}}};
  auto s = os::shell::plugins::UpdaterSettings::from_json(good);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->install_mode, "quiet");
  auto bad = [&](auto edit) {
    nlohmann::json j = good;
    edit(j);
    return !os::shell::plugins::UpdaterSettings::from_json(j);
  };
  EXPECT_TRUE(bad([](auto& j) { j["endpoints"] = {"http://u.example/"}; }));
  EXPECT_TRUE(bad([](auto& j) { j["endpoints"] = nlohmann::json::array(); }));
  EXPECT_TRUE(bad([](auto& j) { j["pubkey"] = "not a key"; }));
  EXPECT_TRUE(bad([](auto& j) { j.erase("pubkey"); }));
  EXPECT_TRUE(bad([](auto& j) { j["windows"]["installMode"] = "loud"; }));
}

}  // namespace
}  // namespace vedur::test
