#pragma once
// Launch URLs: the "vedur://" URL of the first start waits for the page to take it; later URLs
// (a second launch, a notification click) are stored while the page has not taken its URL yet,
// the last one winning, and sent as the event "deep-link-url" from then on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/launch_url.h"
#include "os/shell/app.h"

namespace vedur::shell::launch {

inline constexpr std::string_view kScheme = "vedur://";

// True when the argument starts with the eight bytes "vedur://" (exact, lower case).
bool is_launch_url(std::string_view arg);

// The first launch URL among the arguments (the program path included). Arguments that are
// not valid UTF-8 are skipped.
std::optional<std::string> find_launch_url(const std::vector<std::string>& args);

// The launch URL a second launch forwards: the first argument that is one, whatever follows it;
// bytes that are not UTF-8 become U+FFFD, so the page gets text.
std::optional<std::string> forwarded_launch_url(const std::vector<std::string>& args);

// The state the page takes its URL from; it lives with the command-call types because the
// take_launch_url command binds it as a parameter.
using command::LaunchUrl;

// Stores the URL for the page or sends it as "deep-link-url"; never both.
void emit_launch_url(const os::shell::AppHandle& app, std::string url);

// A second launch handed over its arguments (program path first): brings the main window to
// the front and forwards the first launch URL among them.
void on_second_instance(const os::shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

}  // namespace vedur::shell::launch
