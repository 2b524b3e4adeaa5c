#pragma once
// The check every page call passes before it reaches a module, a plugin or the program's own
// handler. The shell knows no permission tables: the application installs its gate while it is
// built. An application without a gate runs every call and sends every event everywhere.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vedur::os::shell {

struct AppCore;

// The internal call by which a page fetches a streaming channel's waiting message; it never
// reaches the command handlers.
inline constexpr std::string_view kChannelFetchCommand = "__channel";

// The page that makes a call.
struct CallerPage {
  std::string_view window;   // the label of its window
  std::string_view webview;  // the label of its web view
  std::string_view url;      // its URL as the engine vouches for it (empty: not known)
};

struct CallVerdict {
  bool admitted = false;
  size_t grants = 0;                // fitting grants of an admitted call (0: no table governs it)
  std::vector<uint64_t> scope_ids;  // the scopes those grants carry, in their order
  std::string refusal;              // the error text of a refused call
};

class CallGate {
 public:
  virtual ~CallGate() = default;
  // A command call, the key exactly as the page sent it.
  virtual CallVerdict check(std::string_view key, const CallerPage& page) const = 0;
  // A page's fetch of a waiting channel message in its own web view.
  virtual CallVerdict check_channel_fetch(const CallerPage& page) const = 0;
  // Whether the page receives every event without registering listeners.
  virtual bool hears_all_events(const CallerPage& page) const = 0;
  // Whether a page at `url` is one of the application's own.
  virtual bool is_local(std::string_view url) const = 0;
};

// Made once the application's inside holds its context and schemes.
using CallGateFactory = std::function<std::unique_ptr<CallGate>(const AppCore&)>;

}  // namespace vedur::os::shell
