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

#include "support/fake_opener.h"
#include "support/files.h"
#include "support/wait.h"

using namespace vedur::os::shell::plugins;
namespace fs = std::filesystem;

namespace {

using vedur::test::FakeOpener;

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
  ASSERT_EQ(f.wait_for(vedur::test::kPatience), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_EQ(ok.argv(), std::vector<std::string>{"https://example.test/x y"});

  std::promise<vedur::Status> refused;
  system_open("--version", [&](vedur::Status s) { refused.set_value(s); });
  auto r = refused.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refusing to open --version: a target may not begin with '-'");
}

// --- the facility's page commands ------------------------------------------------------------

#include "facility_app.h"

TEST(OpenerFacility, WithoutLimitsNothingIsOpened) {
  vedur::test::XdgHome home;
  vedur::test::FacilityApp app{vedur::test::plugins(std::make_unique<OpenerPlugin>(nullptr))};
  fs::create_directories(home.root / "Downloads");
  FakeOpener fake;
  auto url = app.call("plugin:opener|open_url", {{"url", "https://example.test/"}});
  EXPECT_FALSE(url.resolved);
  EXPECT_EQ(url.value, "Not allowed to open url https://example.test/");
  auto path = app.call("plugin:opener|open_path", {{"path", (home.root / "Downloads").string()}});
  EXPECT_FALSE(path.resolved);
  EXPECT_EQ(path.value, "Not allowed to open path " + (home.root / "Downloads").string());
  EXPECT_FALSE(fake.ran());
}
