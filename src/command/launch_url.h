#pragma once
// The managed launch URL state a command binds as its LaunchUrlState parameter: the "vedur://"
// URL of the first start waits for the page to take it; later URLs are stored while the page has
// not taken its URL yet, the last one winning, and go live (to be sent as an event) from then on.

#include <mutex>
#include <optional>
#include <string>

namespace vedur::command {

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

}  // namespace vedur::command
