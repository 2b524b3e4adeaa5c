#include "command/launch_url.h"

namespace vedur::command {

std::optional<std::string> LaunchUrl::take() {
  std::lock_guard lock(mutex_);
  taken_ = true;
  std::optional<std::string> url = std::move(url_);
  url_.reset();
  return url;
}

std::optional<std::string> LaunchUrl::offer(std::string url) {
  std::lock_guard lock(mutex_);
  if (!taken_) {
    url_ = std::move(url);
    return std::nullopt;
  }
  return url;
}

bool LaunchUrl::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

}  // namespace vedur::command
