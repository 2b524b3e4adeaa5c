#include "os/shell/plugins/opener.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "support/files.h"

using namespace vedur::os::shell::plugins;
namespace fs = std::filesystem;

namespace {

// A fake "xdg-open" first on PATH that records its arguments (NUL-terminated, as received),
// where its standard input points, and the descriptors it holds, then exits with `status`.
struct FakeOpener {
  explicit FakeOpener(int status = 0) {
    dir = fs::temp_directory_path() / fmt::format("vedur-opener-{}-{}", ::getpid(), counter++);
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "cwd");
    std::ofstream script(dir / "bin" / "xdg-open");
    script << "#!/bin/bash\n"
           << "cd '" << (dir / "cwd").string() << "'\n"
           << "printf '%s\\0' \"$@\" > '" << argv_file().string() << ".part'\n"
           << "readlink /proc/$$/fd/0 > '" << (dir / "stdin").string() << "'\n"
           << "ls -l /proc/$$/fd/ > '" << fds_file().string() << "'\n"
           << "mv '" << argv_file().string() << ".part' '" << argv_file().string() << "'\n"
           << "exit " << status << "\n";
    script.close();
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    saved_path = old ? old : "";
    ::setenv("PATH", ((dir / "bin").string() + ":" + saved_path).c_str(), 1);
  }
  ~FakeOpener() {
    ::setenv("PATH", saved_path.c_str(), 1);
    fs::remove_all(dir);
  }
  fs::path argv_file() const { return dir / "argv"; }
  fs::path fds_file() const { return dir / "fds"; }
  bool ran() const { return fs::exists(argv_file()); }
  std::vector<std::string> argv() const {
    std::string all = vedur::test::slurp(argv_file());
    std::vector<std::string> items;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] == '\0') {
        items.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    }
    return items;
  }

  static inline int counter = 0;
  fs::path dir;
  std::string saved_path;
};

vedur::Status open_and_wait(std::string_view target) {
  auto pid = start_system_open(target);
  if (!pid) return tl::unexpected(pid.error());
  return wait_system_open(*pid);
}

}  // namespace

TEST(SystemOpen, HostileTargetsReachTheHandlerAsOneUntouchedArgument) {
  const std::string targets[] = {
      "https://example.test/a b  c",
      "https://example.test/'single' \"double\"",
      "https://example.test/;touch pwned-semicolon",
      "https://example.test/$(touch pwned-subst)",
      "https://example.test/`touch pwned-backtick`",
      "https://example.test/line\nbreak\r\n",
      "https://example.test/?a=1&b=2|c>d<e *",
      "http://example.test/\\$HOME ${PATH} ~",
      "/home/user/Downloads/some folder/it's here",
      "mailto:x@example.test?subject=-rf",
      "https://example.test/\xFF\xFE not text",
  };
  for (const auto& target : targets) {
    FakeOpener fake;
    auto outcome = open_and_wait(target);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(fake.argv(), std::vector<std::string>{target}) << target;
    // Nothing in the target was run by a shell.
    EXPECT_TRUE(fs::is_empty(fake.dir / "cwd")) << target;
  }
}

TEST(SystemOpen, TargetsTheHandlerWouldMisreadAreRefusedWithoutStartingIt) {
  struct Case {
    std::string target;
    const char* error;
  };
  const Case cases[] = {
      {"", "nothing to open: the target is empty"},
      {"-", "refusing to open -: a target may not begin with '-'"},
      {"--help", "refusing to open --help: a target may not begin with '-'"},
      {"-https://example.test/", "refusing to open -https://example.test/: a target may not begin with '-'"},
      {std::string("https://example.test/\0tail", 26), "cannot open a target that holds a NUL byte"},
  };
  for (const auto& c : cases) {
    FakeOpener fake;
    auto pid = start_system_open(c.target);
    ASSERT_FALSE(pid) << c.target;
    EXPECT_EQ(pid.error(), c.error);
    EXPECT_FALSE(fake.ran()) << c.target;
  }
}

TEST(SystemOpen, TheHandlerInheritsNoDescriptorButStandardError) {
  FakeOpener fake;
  // Descriptors this process opened without close-on-exec.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  fs::path planted = fake.dir / "planted-file";
  int file_fd = ::open(planted.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(file_fd, 0);
  struct stat pipe_stat {};
  ASSERT_EQ(::fstat(pipe_fds[0], &pipe_stat), 0);

  auto outcome = open_and_wait("https://example.test/");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(file_fd);
  ASSERT_TRUE(outcome) << outcome.error();

  std::string fds = vedur::test::slurp(fake.fds_file());
  ASSERT_FALSE(fds.empty());
  EXPECT_EQ(fds.find(fmt::format("pipe:[{}]", pipe_stat.st_ino)), std::string::npos) << fds;
  EXPECT_EQ(fds.find(planted.string()), std::string::npos) << fds;
  EXPECT_EQ(vedur::test::slurp(fake.dir / "stdin"), "/dev/null\n");
}

TEST(SystemOpen, TheHandlersFailureIsReported) {
  {
    FakeOpener fake(3);
    auto outcome = open_and_wait("https://example.test/");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "xdg-open exited with status 3");
  }
  {
    // No handler anywhere on PATH.
    FakeOpener fake;
    fs::path empty = fake.dir / "empty";
    fs::create_directories(empty);
    ::setenv("PATH", empty.c_str(), 1);
    auto pid = start_system_open("https://example.test/");
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error(), "cannot start xdg-open: No such file or directory");
  }
}

TEST(SystemOpen, TheOutcomeArrivesThroughTheCallbackWithoutBlockingTheCaller) {
  FakeOpener ok;
  std::promise<vedur::Status> done;
  system_open("https://example.test/x y", [&](vedur::Status s) { done.set_value(s); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_EQ(ok.argv(), std::vector<std::string>{"https://example.test/x y"});

  std::promise<vedur::Status> refused;
  system_open("--version", [&](vedur::Status s) { refused.set_value(s); });
  auto r = refused.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refusing to open --version: a target may not begin with '-'");
}

TEST(OpenerScopePattern, StarsMatchAnyRunAndTheRestMustMatchExactly) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"https://**", "https://example.test/a?b#c", true},
      {"https://**", "https://", true},
      {"https://**", "HTTPS://example.test/", false},
      {"https://**", "http://example.test/", false},
      {"https://**", " https://example.test/", false},
      {"http://**", "http://x/y/z", true},
      {"http://**", "https://x", false},
      {"x-apple.systempreferences:*", "x-apple.systempreferences:com.apple", true},
      {"x-apple.systempreferences:*", "x-apple.systempreferences", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"a*c", "abcbc", true},
      {"", "", true},
      {"", "x", false},
      {"*", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_pattern_matches(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

// --- the facility's page commands ------------------------------------------------------------

#include "headless_app.h"

namespace {

struct OpenerApp {
  vedur::test::XdgHome home;
  vedur::test::HeadlessApp app{vedur::test::plugins(std::make_unique<OpenerPlugin>(
      OpenerScope{{"https://**", "http://**", "x-apple.systempreferences:*"}, {"$DOWNLOAD"}}))};
};

}  // namespace

TEST(OpenerFacility, OpensWhatItsScopeAdmitsAndRefusesTheRest) {
  OpenerApp o;
  std::string downloads = (o.home.root / "Downloads").string();
  fs::create_directories(downloads);
  struct Case {
    std::string cmd;
    nlohmann::json args;
    std::string error;  // empty: opened
  };
  const Case cases[] = {
      {"open_url", {{"url", "https://example.test/a b;$(x)"}}, ""},
      {"open_url", {{"url", "http://example.test/"}}, ""},
      {"open_url", {{"url", "HTTPS://example.test/"}}, "Not allowed to open url HTTPS://example.test/"},
      {"open_url", {{"url", "mailto:a@example.test"}}, "Not allowed to open url mailto:a@example.test"},
      {"open_url", {{"url", "vedur://x"}}, "Not allowed to open url vedur://x"},
      {"open_url", {{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {"open_url", {{"url", "https://example.test/"}, {"with", "firefox"}},
       "Not allowed to open url https://example.test/ with firefox"},
      {"open_url", nlohmann::json::object(), "missing field `url`"},
      {"open_path", {{"path", downloads}}, ""},
      {"open_path", {{"path", downloads + "/"}}, ""},
      {"open_path", {{"path", downloads + "/clip.mp4"}}, "Not allowed to open path " + downloads + "/clip.mp4"},
      {"open_path", {{"path", downloads + "/../Downloads/x"}}, "Not allowed to open path " + downloads + "/../Downloads/x"},
      {"open_path", {{"path", "/etc"}}, "Not allowed to open path /etc"},
      {"open_path", {{"path", downloads}, {"with", "nautilus"}}, "Not allowed to open path " + downloads + " with nautilus"},
  };
  for (const auto& c : cases) {
    FakeOpener fake;
    auto r = o.app.call("plugin:opener|" + c.cmd, c.args);
    if (!c.error.empty()) {
      EXPECT_FALSE(r.resolved) << c.args;
      EXPECT_EQ(r.value, c.error);
      EXPECT_FALSE(fake.ran()) << c.args;
      continue;
    }
    ASSERT_TRUE(r.resolved) << c.args << ": " << r.value;
    std::string target = c.args.contains("url") ? c.args["url"].get<std::string>() : c.args["path"].get<std::string>();
    EXPECT_EQ(fake.argv(), std::vector<std::string>{target});
  }
}

TEST(OpenerFacility, RevealOpensTheFolderThatHoldsTheItemAndAFailingHandlerRejects) {
  OpenerApp o;
  fs::path item = o.home.root / "clips" / "clip one.mp4";
  fs::create_directories(item.parent_path());
  std::ofstream(item) << "x";
  {
    FakeOpener fake;
    auto r = o.app.call("plugin:opener|reveal_item_in_dir", {{"path", item.string()}});
    ASSERT_TRUE(r.resolved) << r.value;
    EXPECT_EQ(fake.argv(), std::vector<std::string>{item.parent_path().string()});
  }
  {
    FakeOpener fake;
    auto r = o.app.call("plugin:opener|reveal_item_in_dir", {{"path", (o.home.root / "missing").string()}});
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(r.value, "cannot reveal " + (o.home.root / "missing").string() + ": no such item");
    EXPECT_FALSE(fake.ran());
  }
  {
    FakeOpener failing(4);
    auto r = o.app.call("plugin:opener|open_url", {{"url", "https://example.test/"}});
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(r.value, "xdg-open exited with status 4");
  }
}
