#include "os/shell/plugins/logging.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/private_file.h"
#include "core/runtime.h"

namespace vedur::os::shell::plugins {

namespace {
// The log folder's last two folders, the identifier's and "logs", are the program's own.
constexpr int kOwnedLogFolders = 2;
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
