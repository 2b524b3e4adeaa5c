#pragma once
// Desktop toasts: every toast is built from one fixed XML template whose two text lines are
// bound to the values "title" and "body" of the toast's data, so a toast posted with a tag can
// later be updated in place or removed from the action centre by the same tag. Posting and
// clearing return at once; the platform work runs on one toast thread (started while there is
// work), which takes the toasts and clears in the order they were posted, and its failures
// reach only the log. What it has not taken yet waits, at most 256 toasts and clears holding
// 64 MiB of text; one past that is dropped with an error line in the log.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vedur::notify {

// A sender's picture larger than this gives no avatar (and no file).
inline constexpr size_t kMaxAvatarBytes = size_t{4} << 20;

// The group every tagged toast belongs to.
inline constexpr std::string_view kToastGroup = "vedur";

// The arguments of one toast, as the page's show_notification passes them.
struct ToastArgs {
  std::string title;
  std::string body;
  std::optional<std::string> context;    // the deep link's `context` query (percent-encoded)
  std::optional<std::string> icon_data;  // a base64 data URL of the sender's picture
  std::optional<std::string> icon_key;   // a stable key of that picture (names its cache file)
  std::optional<std::string> tag;        // identifies the toast for updates and removal
  bool suppress_popup = false;           // to the action centre only; with a tag: update in place
  uint32_t count = 0;                    // the toast data's sequence number
};

// Builds the launch argument, the avatar file and the XML on the calling thread, then shows
// the toast from a thread of its own; the caller never waits and never learns of a failure.
// Callable from any thread.
void post_toast(ToastArgs args);

// The same, argument by argument (the clip save's "Couldn't clip" toast uses this form).
void post_toast(std::string title, std::string body, std::optional<std::string> context,
                std::optional<std::string> icon_data, std::optional<std::string> icon_key,
                std::optional<std::string> tag, bool suppress_popup, uint32_t count);

// The toast document for these arguments (writes the avatar file when the arguments carry a
// usable picture of at most 4 MiB; of the avatar files written, only the newest 32 are kept):
// "foreground" activation when the activator is registered, else "protocol".
std::string build_toast_document(const ToastArgs& args, bool in_process_activation);

// Removes the toast posted with `tag` from the action centre, from a thread of its own.
void clear_toast(std::string_view tag);

// Toasts and clears posted and not finished yet (waiting or being shown).
size_t toast_threads_in_flight();
// Toast threads alive now (0 or 1).
size_t toast_threads_running();

}  // namespace vedur::notify
