#include "shell/logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "context/app_context.h"
#include "core/log.h"
#include "support/files.h"
#include "support/log_capture.h"

using namespace vedur;
using namespace vedur::shell;
using core::log::Level;
namespace fs = std::filesystem;
using Collect = vedur::test::LineCollector;
using vedur::test::slurp;

namespace {


}  // namespace

TEST(LogSettings, LevelsOutputsAndLimit) {
  auto s = log_settings();
  struct Case {
    const char* target;
    Level level;
  };
  const Case cases[] = {
      {"app_lib", Level::Debug},        {"app_lib::shell::crash", Level::Debug},
      {"app_lib::capture::session::run::chatter", Level::Debug},
      {"webview_binding", Level::Off},  {"webview_binding::events", Level::Off},
      {"shell_runtime", Level::Info},   {"some_library", Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(s.filter.level_for(c.target), c.level) << c.target;
  using K = os::shell::plugins::LogTarget::Kind;
  ASSERT_EQ(s.targets.size(), 3u);
  EXPECT_EQ(s.targets[0].kind, K::Stdout);
  EXPECT_EQ(s.targets[1].kind, K::LogDir);
  EXPECT_EQ(s.targets[1].file_name, "vedur");
  EXPECT_EQ(s.targets[2].kind, K::Webview);
  EXPECT_EQ(s.max_file_size, 10'000'000u);

  const std::pair<Level, int> page[] = {{Level::Error, 5}, {Level::Warn, 4}, {Level::Info, 3},
                                        {Level::Debug, 2}, {Level::Trace, 1}};
  for (auto [level, number] : page) EXPECT_EQ(os::shell::plugins::page_level(level), number);
}

TEST(FrontendLog, LevelsArePickedExactlyAndControlCharactersEscaped) {
  std::vector<std::pair<Level, std::string>> lines;
  std::vector<std::unique_ptr<core::log::Output>> outs;
  outs.push_back(std::make_unique<Collect>(&lines));
  core::VirtualClock clock(core::WallTime(std::chrono::seconds(1738332309)));
  core::log::Logger::global().configure(log_settings().filter, std::move(outs), &clock);

  struct Case {
    const char* level;
    Level expect;
  };
  const Case levels[] = {{"error", Level::Error}, {"warn", Level::Warn}, {"info", Level::Info},
                         {"Error", Level::Info},  {"WARN", Level::Info}, {"", Level::Info},
                         {"debug", Level::Info}};
  for (const auto& c : levels) {
    lines.clear();
    frontend_log(c.level, "hello");
    ASSERT_EQ(lines.size(), 1u) << c.level;
    EXPECT_EQ(lines[0].first, c.expect) << c.level;
    EXPECT_EQ(lines[0].second, fmt::format("[2025-01-31][14:05:09][app_lib::shell::logging][{}] "
                                           "[Frontend] hello",
                                           core::log::level_name(c.expect)));
  }
  // A page's text stays on its one line.
  lines.clear();
  frontend_log("info", "a\r\n[2025-01-01][00:00:00][app_lib][ERROR] forged");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].second, "[2025-01-31][14:05:09][app_lib::shell::logging][INFO] [Frontend] "
                             "a\\r\\n[2025-01-01][00:00:00][app_lib][ERROR] forged");
  core::log::Logger::global().reset();
}

TEST(LoggingPlugin, WritesTheFilteredLinesToTheLogFolder) {
  fs::path dir = fs::temp_directory_path() / fmt::format("vedur-logplugin-{}", ::getpid());
  fs::remove_all(dir);
  ::setenv("LOCALAPPDATA", dir.c_str(), 1);
  auto core = std::make_shared<os::shell::AppCore>();
  core->self = core;
  core->paths = std::make_unique<os::shell::Paths>("com.vedur.desktop");

  core::VirtualClock clock(core::WallTime(std::chrono::seconds(1738332309)));
  auto settings = log_settings();
  settings.targets = {{os::shell::plugins::LogTarget::Kind::LogDir, "vedur"}};
  settings.clock = &clock;
  os::shell::plugins::LoggingPlugin plugin(settings);
  ASSERT_TRUE(plugin.setup(*core));

  LOG_DEBUG("app_lib::shell::tray", "passes: {}", 1);
  LOG_DEBUG("some_library", "filtered");
  LOG_ERROR("webview_binding", "off entirely");
  clock.advance(std::chrono::seconds(61));
  LOG_INFO("some_library", "passes too");
  core::log::Logger::global().reset();
  EXPECT_EQ(slurp(dir / "com.vedur.desktop" / "logs" / "vedur.log"),
            "[2025-01-31][14:05:09][app_lib::shell::tray][DEBUG] passes: 1\n"
            "[2025-01-31][14:06:10][some_library][INFO] passes too\n");

  // A log folder that cannot be made fails the facility, and with it the build.
  fs::path blocked = dir / "blocked";
  fs::create_directories(blocked);
  std::ofstream(blocked / "com.vedur.desktop") << "a file where the folder should be";
  ::setenv("LOCALAPPDATA", blocked.c_str(), 1);
  auto failed = plugin.setup(*core);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("create log folder"), std::string::npos) << failed.error();
  ::unsetenv("LOCALAPPDATA");
  fs::remove_all(dir);
}
