#pragma once
// Launch URLs: the "vedur://" URL of the first start waits for the page to take it; later URLs
// (a second launch, a notification click) are stored while the page has not taken its URL yet,
// the last one winning, and sent as the event "deep-link-url" from then on.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/shell/app.h"

namespace vedur::shell::launch {

inline constexpr std::string_view kScheme = "vedur://";

// True when the argument starts with the eight bytes "vedur://" (exact, lower case).
bool is_launch_url(std::string_view arg);

// The first launch URL among the arguments (the program path included). Arguments that are
// not valid UTF-8 are skipped.
std::optional<std::string> find_launch_url(const std::vector<std::string>& args);

class LaunchUrl {
 public:
  explicit LaunchUrl(std::optional<std::string> url = std::nullopt) : url_(std::move(url)) {}

  // Switches to live for good and moves the pending URL out.
  std::optional<std::string> take();
  // While holding: stores the URL (dropping a pending one) and answers none. Once live:
  // answers the URL, to be sent as an event.
  std::optional<std::string> offer(std::string url);
  bool taken() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> url_;
  bool taken_ = false;
};

// Stores the URL for the page or sends it as "deep-link-url"; never both.
void emit_launch_url(const os::shell::AppHandle& app, std::string url);

// A second launch handed over its arguments (program path first): brings the main window to
// the front and forwards the first launch URL among them.
void on_second_instance(const os::shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

}  // namespace vedur::shell::launch
