// The desktop entries the program writes for itself, checked by the desktop's own tools:
// desktop-file-validate reads them, xdg-mime names the default handler.

#include "os/shell/plugins/autostart.h"
#include "os/shell/plugins/deep_link.h"
#include "os/shell/plugins/desktop_entry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "os/shell/facility_app.h"
#include "os/shell/spawn.h"
#include "support/files.h"

using namespace vedur::os::shell::plugins;
using vedur::test::slurp;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Runs a command line of fixed words and answers its standard output and exit status.
std::pair<std::string, int> run_tool(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A path in single quotes for the shell of run_tool.
std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void expect_valid_entry(const fs::path& file) {
  auto [out, status] = run_tool("desktop-file-validate " + sh_quote(file.string()));
  EXPECT_EQ(status, 0) << out << "\n" << slurp(file);
  EXPECT_EQ(out, "") << slurp(file);
}

// The directory names an install may have: spaces, '%', both quotes, '$', '`', '\', non-ASCII;
// and ones that need no quoting.
const char* const kHostileDirs[] = {
    "Program Files",
    "100%-V\xC3\xAD\xC3\xB0-[1]",
    "100% \"real\" 'app'",
    "$HOME `id` $(id) \\n \\\\ x",
    "V\xC3\xAD\xC3\xB0 \xE2\x9C\x93 %u %f",
};

// What the autostart facility's is_enabled answers (a failed call fails the test).
json autostart_enabled(vedur::test::FacilityApp& app) {
  auto r = app.call("plugin:autostart|is_enabled");
  EXPECT_TRUE(r.resolved) << r.value;
  return r.value;
}

}  // namespace

TEST(DesktopExec, ArgumentsWithAReservedCharacterAreQuotedAndEscapedTwiceOthersStandAsTheyAre) {
  struct Row {
    const char* arg;
    const char* in_file;
  };
  const Row rows[] = {
      // No reserved character: as it is, '%' doubled.
      {"/usr/bin/vedur", "/usr/bin/vedur"},
      {"/opt/v-1.2_x+y=z,@!:[a]{b}/vedur", "/opt/v-1.2_x+y=z,@!:[a]{b}/vedur"},
      {"/100%", "/100%%"},
      {"/%u", "/%%u"},
      {"/V\xC3\xAD\xC3\xB0", "/V\xC3\xAD\xC3\xB0"},
      // Each reserved character: quoted; '"', '`', '$' and '\' escaped inside, twice.
      {"/opt/a b/vedur", "\"/opt/a b/vedur\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a`b", "\"/a\\\\`b\""},
      {"/a$b", "\"/a\\\\$b\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/it's", "\"/it's\""},
      {"/a>b", "\"/a>b\""},
      {"/a<b", "\"/a<b\""},
      {"~/vedur", "\"~/vedur\""},
      {"/a|b", "\"/a|b\""},
      {"/a&b", "\"/a&b\""},
      {"/a;b", "\"/a;b\""},
      {"/a*b", "\"/a*b\""},
      {"/a?b", "\"/a?b\""},
      {"/a#b", "\"/a#b\""},
      {"/a(b)", "\"/a(b)\""},
      {"/100% sure", "\"/100%% sure\""},
  };
  for (const auto& r : rows) {
    auto got = desktop_exec_argument(r.arg);
    ASSERT_TRUE(got) << r.arg;
    EXPECT_EQ(*got, r.in_file) << r.arg;
  }
  for (std::string bad : {std::string("/a\nb"), std::string("/a\tb"), std::string("/a\x7F"),
                          std::string("/\xC3"), std::string("/\xFF"), std::string("/\xED\xA0\x80")}) {
    EXPECT_FALSE(desktop_exec_argument(bad)) << bad;
  }
}

TEST(UrlHandlerEntry, TheSchemesFromTheSettingsAndRefusedShapes) {
  EXPECT_EQ(*url_schemes_of(json::parse(R"({"desktop":[{"schemes":["vedur"]}]})")), std::vector<std::string>{"vedur"});
  EXPECT_EQ(*url_schemes_of(json::parse(R"({"desktop":{"schemes":["vedur","x-v.1+a"]}})")),
            (std::vector<std::string>{"vedur", "x-v.1+a"}));
  for (const char* bad : {R"({})", R"({"desktop":[]})", R"({"desktop":[{"schemes":[]}]})", R"({"desktop":[{}]})",
                          R"({"desktop":[{"schemes":["1v"]}]})", R"({"desktop":[{"schemes":["v\ndx"]}]})",
                          R"({"desktop":[{"schemes":["a b"]}]})", R"({"desktop":[{"schemes":[""]}]})",
                          R"({"desktop":[{"schemes":[5]}]})", R"([])"}) {
    EXPECT_FALSE(url_schemes_of(json::parse(bad))) << bad;
  }
}

TEST(UrlHandlerEntry, ValidForHostileInstallPathsAndTheDefaultHandler) {
  vedur::test::XdgHome home;
  for (const char* dir : kHostileDirs) {
    fs::path exe = home.root / dir / "vedur";
    auto reg = register_url_handler(exe, "com.vedur.desktop", "Vedur", {"vedur"});
    ASSERT_TRUE(reg) << reg.error();
    EXPECT_EQ(reg->file, home.root / "data" / "applications" / "com.vedur.desktop.url-handler.desktop");
    EXPECT_TRUE(reg->changed);
    expect_valid_entry(reg->file);
    // What a desktop reads back: the key file's unescaping, then the Exec quoting, gives the path.
    auto [exec, ok] = run_tool("/usr/bin/python3 -c " + sh_quote(R"PY(
import sys, configparser, shlex
p = configparser.RawConfigParser(); p.optionxform = str; p.read(sys.argv[1], encoding='utf-8')
v = p['Desktop Entry']['Exec']
# the key file's string escapes
out, i = '', 0
while i < len(v):
    if v[i] == '\\' and i + 1 < len(v):
        out += {'s': ' ', 'n': '\n', 't': '\t', 'r': '\r', '\\': '\\'}.get(v[i+1], '\\' + v[i+1]); i += 2
    else:
        out += v[i]; i += 1
# the Exec quoting: a quoted word where \ escapes " ` $ \, or a plain one without reserved
# characters; then %% is a literal %
if out.startswith('"'):
    word, i = '', 1
    while out[i] != '"':
        if out[i] == '\\':
            assert out[i+1] in '"`$\\'; word += out[i+1]; i += 2
        else:
            word += out[i]; i += 1
    rest = out[i+1:]
else:
    word, _, rest = out.partition(' ')
    assert not any(c in word for c in ' \t\n"\'\\><~|&;$*?#()`'), word
    rest = ' ' + rest
assert rest == ' %u', rest
sys.stdout.write(word.replace('%%', '%'))
)PY") + " " + sh_quote(reg->file.string()));
    EXPECT_EQ(ok, 0) << exec;
    EXPECT_EQ(exec, exe.string());
  }
  // The desktop's own lookup (a slow one: asked once) names the entry.
  auto [name, status] = run_tool("xdg-mime query default x-scheme-handler/vedur");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(name, "com.vedur.desktop.url-handler.desktop\n");
}

TEST(UrlHandlerEntry, UnchangedIsLeftAloneAndAMovedProgramIsRegisteredAgain) {
  vedur::test::XdgHome home;
  fs::path first = home.root / "one" / "vedur";
  auto a = register_url_handler(first, "com.vedur.desktop", "Vedur", {"vedur"});
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->changed);
  // Another handler takes the scheme; an unchanged entry does not fight it on every start.
  fs::path mimeapps = home.root / "config" / "mimeapps.list";
  ASSERT_TRUE(fs::exists(mimeapps));
  struct stat before {};
  ASSERT_EQ(::stat(a->file.c_str(), &before), 0);
  auto b = register_url_handler(first, "com.vedur.desktop", "Vedur", {"vedur"});
  ASSERT_TRUE(b) << b.error();
  EXPECT_FALSE(b->changed);
  struct stat after {};
  ASSERT_EQ(::stat(a->file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // The program moved: the entry names the new place and is the default again.
  ASSERT_EQ(run_tool("xdg-mime default other.desktop x-scheme-handler/vedur").second, 0);
  fs::path moved = home.root / "two words" / "vedur";
  auto c = register_url_handler(moved, "com.vedur.desktop", "Vedur", {"vedur"});
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->changed);
  EXPECT_NE(slurp(c->file).find("Exec=\"" + moved.string() + "\" %u\n"), std::string::npos) << slurp(c->file);
  EXPECT_EQ(run_tool("xdg-mime query default x-scheme-handler/vedur").first, "com.vedur.desktop.url-handler.desktop\n");
  expect_valid_entry(c->file);
}

TEST(UrlHandlerEntry, AFailedDefaultLeavesNoEntrySoTheNextStartTriesAgain) {
  vedur::test::XdgHome home;
  fs::path bin = home.root / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-mime") << "#!/bin/sh\nexit 5\n";
  fs::permissions(bin / "xdg-mime", fs::perms::owner_all);
  std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  auto r = register_url_handler(home.root / "vedur", "com.vedur.desktop", "Vedur", {"vedur"});
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "xdg-mime default: xdg-mime exited with status 5");
  EXPECT_FALSE(fs::exists(home.root / "data" / "applications" / "com.vedur.desktop.url-handler.desktop"));
  auto again = register_url_handler(home.root / "vedur", "com.vedur.desktop", "Vedur", {"vedur"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->changed);
}

TEST(AutostartEntry, ValidForHostileInstallPathsWithoutArguments) {
  vedur::test::XdgHome home;
  for (const char* dir : kHostileDirs) {
    fs::path exe = home.root / dir / "vedur";
    auto text = autostart_entry(exe, "Vedur", {});
    ASSERT_TRUE(text) << text.error();
    auto file = autostart_file("com.vedur.desktop");
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, home.root / "config" / "autostart" / "com.vedur.desktop.desktop");
    ASSERT_TRUE(write_if_changed(*file, *text));
    expect_valid_entry(*file);
    EXPECT_NE(text->find("\nName=Vedur\n"), std::string::npos);
    // Nothing after the program, quoted or not as its path needs.
    if (exe.string().find_first_of(" \"'$`\\") != std::string::npos) {
      EXPECT_NE(text->find("\nExec=\""), std::string::npos) << *text;
      EXPECT_NE(text->find("/vedur\"\n"), std::string::npos) << *text;
    } else {
      EXPECT_NE(text->find("\nExec=" + home.root.string() + "/100%%-V\xC3\xAD\xC3\xB0-[1]/vedur\n"), std::string::npos)
          << *text;
    }
  }
}

TEST(AutostartFacility, EnableDisableAndIsEnabledToggleTheEntry) {
  vedur::test::XdgHome home;
  vedur::test::FacilityApp app{vedur::test::plugins(std::make_unique<AutostartPlugin>(
      json{{"args", json::array()}, {"name", "Vedur"}}))};
  const fs::path file = home.root / "config" / "autostart" / "com.vedur.desktop.desktop";
  EXPECT_EQ(autostart_enabled(app), false);
  auto on = app.call("plugin:autostart|enable");
  ASSERT_TRUE(on.resolved) << on.value;
  EXPECT_EQ(on.value, nullptr);
  EXPECT_EQ(autostart_enabled(app), true);
  ASSERT_TRUE(fs::is_regular_file(file));
  expect_valid_entry(file);
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  // (The build's path, written as it is; quoted where it holds a blank.)
  const std::string program =
      exe->string().find_first_of(" \t") == std::string::npos ? exe->string() : "\"" + exe->string() + "\"";
  EXPECT_NE(slurp(file).find("\nExec=" + program + "\n"), std::string::npos) << slurp(file);
  EXPECT_TRUE(app.call("plugin:autostart|enable").resolved);  // again: no error
  auto off = app.call("plugin:autostart|disable");
  ASSERT_TRUE(off.resolved) << off.value;
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(autostart_enabled(app), false);
  EXPECT_TRUE(app.call("plugin:autostart|disable").resolved);  // nothing to remove
  // A folder that cannot be made: the call says why.
  fs::remove_all(home.root / "config" / "autostart");
  std::ofstream(home.root / "config" / "autostart") << "a file in the folder's place";
  auto blocked = app.call("plugin:autostart|enable");
  EXPECT_FALSE(blocked.resolved);
  EXPECT_NE(blocked.value.get<std::string>().find("autostart"), std::string::npos) << blocked.value;
  EXPECT_EQ(app.call("plugin:autostart|nope").value, "Command plugin:autostart|nope not found");
}

// A link at the entry's name is not the entry, whatever it leads to: enable refuses to write
// through it, is_enabled answers false, the file it leads to is left as it was, and disable
// removes the link itself.
TEST(AutostartFacility, ALinkAtTheEntrysNameIsNotTheEntry) {
  struct Row {
    const char* name;
    bool target_exists;
  };
  const Row rows[] = {{"to an entry elsewhere", true}, {"to nothing", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vedur::test::XdgHome home;
    vedur::test::FacilityApp app{vedur::test::plugins(std::make_unique<AutostartPlugin>(
        json{{"args", json::array()}, {"name", "Vedur"}}))};
    const fs::path file = home.root / "config" / "autostart" / "com.vedur.desktop.desktop";
    const fs::path target = home.root / "elsewhere.desktop";
    const std::string held = "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true\n";
    if (row.target_exists) std::ofstream(target) << held;
    fs::create_directories(file.parent_path());
    fs::create_symlink(target, file);
      EXPECT_EQ(autostart_enabled(app), false);
    auto on = app.call("plugin:autostart|enable");
    EXPECT_FALSE(on.resolved) << on.value;
    EXPECT_EQ(autostart_enabled(app), false);
    EXPECT_TRUE(fs::is_symlink(file));
    if (row.target_exists) {
      EXPECT_EQ(slurp(target), held);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
    auto off = app.call("plugin:autostart|disable");
    EXPECT_TRUE(off.resolved) << off.value;
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(file, ec)));
    if (row.target_exists) {
      EXPECT_EQ(slurp(target), held);
    }
  }
}
