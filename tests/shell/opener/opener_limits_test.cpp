// The opener facility with the program's own limits, on real folders, against a fake
// "xdg-open" that records the exact argument list it was started with.

#include "shell/opener_limits.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "os/shell/facility_app.h"
#include "shell/run.h"
#include "support/fake_opener.h"

using namespace vedur;
using vedur::test::FakeOpener;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct LimitedOpener {
  test::XdgHome home;
  test::FacilityApp app{test::plugins(std::make_unique<os::shell::plugins::OpenerPlugin>(shell::program_opener_limits()))};
  fs::path downloads() const { return home.root / "Downloads"; }
};

// Calls the command; when `opened` is set expects it opened with exactly that one argument,
// else expects the refusal text and that nothing ran.
void expect_open(LimitedOpener& o, const std::string& command, const json& args, const std::string& opened,
                 const std::string& refusal) {
  FakeOpener fake;
  auto r = o.app.call("plugin:opener|" + command, args);
  if (refusal.empty()) {
    ASSERT_TRUE(r.resolved) << args << ": " << r.value;
    EXPECT_EQ(fake.argv(), std::vector<std::string>{opened}) << args;
    EXPECT_TRUE(fs::is_empty(fake.dir / "cwd")) << args;  // no shell ran any part of it
  } else {
    EXPECT_FALSE(r.resolved) << args;
    EXPECT_EQ(r.value, refusal) << args;
    EXPECT_FALSE(fake.ran()) << args;
  }
}

}  // namespace

TEST(OpenerUrlScope, OpensHttpAndHttpsExactlyAsGivenAndRefusesTheRest) {
  LimitedOpener o;
  struct Row {
    json args;
    bool opened;
    std::string refusal;
  };
  const Row rows[] = {
      {{{"url", "https://example.test/a?b=1#c"}}, true, ""},
      {{{"url", "http://example.test/"}}, true, ""},
      {{{"url", "https://"}}, true, ""},
      {{{"url", "x-apple.systempreferences:com.apple.preference"}}, true, ""},
      // Hostile texts: one untouched argument, no shell.
      {{{"url", "https://example.test/a b  c"}}, true, ""},
      {{{"url", "https://example.test/'single' \"double\""}}, true, ""},
      {{{"url", "https://example.test/$(touch pwned)"}}, true, ""},
      {{{"url", "https://example.test/`touch pwned`;touch pwned2"}}, true, ""},
      {{{"url", "https://example.test/line\nbreak\r\n"}}, true, ""},
      {{{"url", "https://example.test/?a=1|b&c>d"}}, true, ""},
      // Refused: other schemes, capitals, lookalikes, named applications.
      {{{"url", "HTTPS://example.test/"}}, false, "Not allowed to open url HTTPS://example.test/"},
      {{{"url", "Http://example.test/"}}, false, "Not allowed to open url Http://example.test/"},
      {{{"url", " https://example.test/"}}, false, "Not allowed to open url  https://example.test/"},
      {{{"url", "mailto:a@example.test"}}, false, "Not allowed to open url mailto:a@example.test"},
      {{{"url", "tel:+3541234567"}}, false, "Not allowed to open url tel:+3541234567"},
      {{{"url", "file:///etc/passwd"}}, false, "Not allowed to open url file:///etc/passwd"},
      {{{"url", "vedur://invite/1"}}, false, "Not allowed to open url vedur://invite/1"},
      {{{"url", "javascript:alert(1)"}}, false, "Not allowed to open url javascript:alert(1)"},
      {{{"url", "x-apple.systempreferences"}}, false, "Not allowed to open url x-apple.systempreferences"},
      {{{"url", "$(touch pwned)https://x"}}, false, "Not allowed to open url $(touch pwned)https://x"},
      {{{"url", ""}}, false, "Not allowed to open url "},
      {{{"url", "https://example.test/"}, {"with", "firefox"}}, false,
       "Not allowed to open url https://example.test/ with firefox"},
      {{{"url", "mailto:x"}, {"with", "a b"}}, false, "Not allowed to open url mailto:x with a b"},
      {json::object(), false, "missing field `url`"},
      {{{"url", 5}}, false, "`url` must be a text"},
  };
  for (const auto& row : rows) {
    std::string url = row.args.contains("url") && row.args["url"].is_string() ? row.args["url"].get<std::string>() : "";
    expect_open(o, "open_url", row.args, url, row.opened ? "" : row.refusal);
  }
}

TEST(OpenerPathScope, OnlyTheCanonicalDownloadsFolderItselfOpens) {
  LimitedOpener o;
  const fs::path dl = o.downloads();
  fs::create_directories(dl / "inner");
  std::ofstream(dl / "clip.mp4") << "x";
  fs::create_directories(o.home.root / "elsewhere");
  fs::create_directory_symlink(dl, o.home.root / "link-to-downloads");
  fs::create_directory_symlink(o.home.root / "elsewhere", dl / "escape");
  fs::create_directory_symlink(dl / "inner", o.home.root / "link-to-inner");
  const std::string d = dl.string();
  const std::string root = o.home.root.string();
  struct Row {
    std::string path;
    bool opened;
  };
  const Row rows[] = {
      {d, true},
      {d + "/", true},
      {d + "//", true},
      {d + "/.", true},
      {d + "/inner/..", true},
      {root + "/elsewhere/../Downloads", true},
      {root + "/link-to-downloads", true},  // a link to the folder opens the folder itself
      {root + "/link-to-downloads/", true},
      {d + "/clip.mp4", false},
      {d + "/inner", false},
      {d + "/inner/", false},
      {root + "/link-to-inner", false},
      {d + "/escape", false},               // a link inside leads elsewhere
      {d + "/escape/..", false},            // ".." after a link: the link's parent, not Downloads
      {d + "/missing", false},
      {d + "/missing/..", false},           // canonicalising fails on the missing component
      {root, false},
      {"/", false},
      {"Downloads", false},                 // relative
      {"$DOWNLOAD", false},                 // variables are the scope's, not the caller's
      {"", false},
  };
  for (const auto& row : rows) {
    expect_open(o, "open_path", {{"path", row.path}}, d, row.opened ? "" : "Not allowed to open path " + row.path);
  }
  expect_open(o, "open_path", {{"path", d}, {"with", "nautilus"}}, "", "Not allowed to open path " + d + " with nautilus");
}

TEST(OpenerPathScope, DownloadsComesFromTheUserDirsFileAndMayItselfBeALink) {
  LimitedOpener o;
  ::unsetenv("XDG_DOWNLOAD_DIR");
  const fs::path real = o.home.root / "disk" / "Hämtað \"dl\" $x";
  fs::create_directories(real);
  fs::create_directories(o.downloads());  // the usual folder exists too, but is not the one named
  fs::create_directory_symlink(real, o.home.root / "Niðurhal");
  fs::create_directories(o.home.root / "config");
  std::ofstream(o.home.root / "config" / "user-dirs.dirs")
      << "# written by the desktop\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Ni\xC3\xB0urhal\"\n";
  expect_open(o, "open_path", {{"path", real.string()}}, real.string(), "");
  expect_open(o, "open_path", {{"path", (o.home.root / "Niðurhal").string()}}, real.string(), "");
  expect_open(o, "open_path", {{"path", o.downloads().string()}}, "",
              "Not allowed to open path " + o.downloads().string());
}

TEST(OpenerPathScope, TheDownloadsFolderNameIsLiteralTextNotAPattern) {
  LimitedOpener o;
  ::unsetenv("XDG_DOWNLOAD_DIR");
  fs::create_directories(o.home.root / "config");
  std::ofstream(o.home.root / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Dl*\"\n";
  // Neighbours whose names the '*' would match; one of them a program.
  fs::create_directories(o.home.root / "Dlsecret");
  std::ofstream(o.home.root / "Dlrun.sh") << "#!/bin/sh\n";
  fs::permissions(o.home.root / "Dlrun.sh", fs::perms::owner_all);
  fs::create_directories(o.home.root / "Dl" / "x");
  const std::string root = o.home.root.string();
  const std::string neighbours[] = {root + "/Dlsecret", root + "/Dlrun.sh", root + "/Dl", root + "/Dl/x"};
  for (const auto& path : neighbours) {
    expect_open(o, "open_path", {{"path", path}}, "", "Not allowed to open path " + path);
  }
  // While no folder of that very name exists, nothing opens; once it does, it and only it opens.
  fs::create_directories(o.home.root / "Dl*" / "inner");
  expect_open(o, "open_path", {{"path", root + "/Dl*"}}, root + "/Dl*", "");
  expect_open(o, "open_path", {{"path", root + "/Dl*/inner"}}, "", "Not allowed to open path " + root + "/Dl*/inner");
  for (const auto& path : neighbours) {
    expect_open(o, "open_path", {{"path", path}}, "", "Not allowed to open path " + path);
  }
}

TEST(OpenerPathScope, PatternsBelowAVariableFolderKeepItLiteral) {
  test::XdgHome home;
  ::setenv("XDG_DOWNLOAD_DIR", (home.root / "D[l]*?").c_str(), 1);
  for (const char* dir : {"D[l]*?/a/b", "D[l]*?/ab", "Dx/a", "D[l]*?x/a"}) fs::create_directories(home.root / dir);
  context::CommandScopes scopes;
  scopes[3] = context::CommandScope{3, {json{{"path", "$DOWNLOAD/a*"}}, json{{"path", "$DOWNLOAD/a/**"}}}, {}};
  shell::ScopedOpenerLimits limits(scopes, {}, {3}, os::shell::Paths("com.vedur.desktop"));
  os::shell::CommandRequest call;
  const std::string dl = (home.root / "D[l]*?").string();
  const std::string root = home.root.string();
  struct Row {
    std::string path;
    bool admitted;
  };
  const Row rows[] = {
      {dl + "/a", true},        {dl + "/a/b", true},       {dl + "/ab", true},
      {dl, false},              {root + "/Dx/a", false},   {root + "/D[l]*?x/a", false},
  };
  for (const auto& row : rows) EXPECT_EQ(limits.admit_path(call, row.path, std::nullopt).has_value(), row.admitted) << row.path;
  // The base itself passes a pattern that spans it.
  scopes[3] = context::CommandScope{3, {json{{"path", "$DOWNLOAD/**"}}}, {}};
  shell::ScopedOpenerLimits spanning(scopes, {}, {3}, os::shell::Paths("com.vedur.desktop"));
  EXPECT_TRUE(spanning.admit_path(call, dl, std::nullopt));
  EXPECT_FALSE(spanning.admit_path(call, root + "/Dx", std::nullopt));
}

TEST(OpenerPathScope, AMissingDownloadsFolderRefusesEverything) {
  LimitedOpener o;  // the XDG home has no Downloads folder
  expect_open(o, "open_path", {{"path", o.downloads().string()}}, "",
              "Not allowed to open path " + o.downloads().string());
  // Nor does an existing folder pass by matching the unresolved text.
  fs::create_directories(o.home.root / "$DOWNLOAD");
  expect_open(o, "open_path", {{"path", (o.home.root / "$DOWNLOAD").string()}}, "",
              "Not allowed to open path " + (o.home.root / "$DOWNLOAD").string());
}

TEST(OpenerScopes, DenyEntriesWinAndUnresolvablePathDeniesRefuse) {
  test::XdgHome home;
  fs::create_directories(home.root / "Downloads" / "a");
  context::CommandScopes scopes;
  scopes[7] = context::CommandScope{7,
                                    {json{{"url", "https://**"}}, json{{"path", "$DOWNLOAD/**"}}},
                                    {json{{"url", "https://bad.test/*"}}, json{{"path", "$DOWNLOAD/a"}}}};
  scopes[8] = context::CommandScope{8, {json{{"path", "$DOWNLOAD/**"}}}, {json{{"path", "$NOSUCH/x"}}}};
  shell::ScopedOpenerLimits limits(scopes, {7}, {7}, os::shell::Paths("com.vedur.desktop"));
  os::shell::CommandRequest call;
  EXPECT_TRUE(limits.admit_url(call, "https://good.test/x", std::nullopt));
  EXPECT_FALSE(limits.admit_url(call, "https://bad.test/x", std::nullopt));
  const std::string dl = (home.root / "Downloads").string();
  EXPECT_TRUE(limits.admit_path(call, dl, std::nullopt));
  EXPECT_FALSE(limits.admit_path(call, dl + "/a", std::nullopt));
  shell::ScopedOpenerLimits broken(scopes, {}, {8}, os::shell::Paths("com.vedur.desktop"));
  EXPECT_FALSE(broken.admit_path(call, dl, std::nullopt));  // a deny that cannot be resolved refuses
  EXPECT_FALSE(broken.admit_url(call, "https://good.test/", std::nullopt));  // no URL scope at all

  // A call the permission tables admitted reads the scopes of its own grants, not the defaults.
  os::shell::CommandRequest granted;
  granted.grants = 1;
  granted.scope_ids = {7};
  EXPECT_TRUE(broken.admit_url(granted, "https://good.test/", std::nullopt));
  EXPECT_FALSE(broken.admit_url(granted, "https://bad.test/x", std::nullopt));
  granted.scope_ids = {};  // a grant without a scope admits nothing
  EXPECT_FALSE(limits.admit_url(granted, "https://good.test/x", std::nullopt));
  EXPECT_FALSE(limits.admit_path(granted, dl, std::nullopt));
}

TEST(OpenerUrlScope, AnAdmittedUrlTooLongForTheHandlerIsRefusedWithItsSizeAndTheLimit) {
  LimitedOpener o;
  const size_t room = os::shell::plugins::handler_target_room();
  std::string longest = "https://example.test/";
  longest.resize(room, 'a');
  expect_open(o, "open_url", {{"url", longest}}, longest, "");
  const std::string over = longest + "a";
  expect_open(o, "open_url", {{"url", over}}, "",
              fmt::format("cannot open a target of {} bytes: the desktop's handler takes one of at most {} bytes "
                          "(Argument list too long)",
                          room + 1, room));
}

TEST(OpenerHandlers, TheProgramSetsItsLimitsAsItRegistersTheOpener) {
  namespace p = os::shell::plugins;
  const p::HandlerLimits saved = p::handler_limits();
  p::set_handler_limits({1, 2, 3});
  auto builder = shell::configure_builder({"vedur"});
  const p::HandlerLimits set = p::handler_limits();
  p::set_handler_limits(saved);
  EXPECT_EQ(set.running, 16u);
  EXPECT_EQ(set.waiting, 1024u);
  EXPECT_EQ(set.waiting_bytes, size_t{64} << 20);
}
