#include "os/shell/plugins/logging.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/private_file.h"
#include "core/runtime.h"

namespace vedur::os::shell::plugins {

namespace {
// The log folder's last two folders, the identifier's and "logs", are the program's own.
constexpr int kOwnedLogFolders = 2;

// What a user can do when the log folder `dir` could not be made or opened as `failure` says.
std::string log_folder_remedy(const std::string& dir, const core::PrivateOpenFailure& failure) {
  using Why = core::PrivateOpenFailure::Why;
  std::string what = dir.substr(0, std::min(failure.length, dir.size()));
  if (what.empty()) what = dir;
  switch (failure.why) {
    case Why::Link:
      return fmt::format(
          "Vedur never writes its log through a link: remove or rename the link at {} (what it leads to is left "
          "alone), and Vedur makes the folder anew at its next start.",
          what);
    case Why::OtherUser:
      return fmt::format(
          "Vedur writes its log only into folders of its own user: remove or rename {} (as its owner, or as "
          "root), and Vedur makes the folder anew at its next start.",
          what);
    case Why::NotFolder:
      return fmt::format(
          "Something that is not a folder stands at {}: remove or rename it, and Vedur makes the folder anew at "
          "its next start.",
          what);
    case Why::NotFile:
    case Why::System:
    case Why::None:
      break;
  }
  return fmt::format("Make sure your user may create and write {}, where Vedur keeps its log folder {}.", what, dir);
}

}  // namespace

int page_level(core::log::Level level) { return 6 - static_cast<int>(level); }

Result<std::optional<int>> LoggingPlugin::setup(AppCore& app) {
  std::vector<std::unique_ptr<core::log::Output>> outputs;
  for (const auto& target : settings_.targets) {
    switch (target.kind) {
      case LogTarget::Kind::Stdout:
        outputs.push_back(std::make_unique<core::log::StdoutOutput>());
        break;
      case LogTarget::Kind::LogDir: {
        auto dir = app.paths->app_log_dir();
        if (!dir) return Errf("resolve log folder: {}", dir.error());
        // The identifier's folder and "logs" are the program's own: never a link, never
        // another user's.
        core::PrivateOpenFailure failure;
        int fd = core::open_private_dir(dir->c_str(), kOwnedLogFolders, true, &failure);
        if (fd < 0) {
          failure_hint_ = log_folder_remedy(dir->string(), failure);
          return Errf("create log folder {}: {}", dir->string(),
                      core::private_open_failure_text(dir->string(), "", failure));
        }
        ::close(fd);
        auto path = *dir / (target.file_name + ".log");
        outputs.push_back(std::make_unique<core::log::FileOutput>(
            path.string(), settings_.max_file_size, kOwnedLogFolders));
        break;
      }
      case LogTarget::Kind::Webview: {
        std::weak_ptr<AppCore> weak = app.self;
        outputs.push_back(std::make_unique<core::log::CallbackOutput>(
            [weak](const core::log::Record& record, const std::string& line) {
              nlohmann::json payload = {{"message", line}, {"level", page_level(record.level)}};
              (void)core::Runtime::global().spawn([weak, payload = std::move(payload)] {
                const core::ThreadActivity doing("a log record to the pages");
                if (auto core = weak.lock()) (void)AppHandle(core).emit(kLogEvent, payload);
              });
            }));
        break;
      }
    }
  }
  core::log::Logger::global().configure(settings_.filter, std::move(outputs), settings_.clock);
  return std::optional<int>{};
}

}  // namespace vedur::os::shell::plugins
