#pragma once
// Which program owns a window (its executable's file name and full image path), and the
// companion processes of a game: the client and the game proper, each with its own window,
// between which a share and its audio move.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/win/types.h"

namespace vedur::capture::platform {

// The full image path of a process; none for every failure (process gone or protected, path
// too long, id 0).
std::optional<std::string> process_image_path(uint32_t pid);
// The executable file name of the window's process, as the system spells it; none when it
// cannot be read.
std::optional<std::string> window_process_name(os::win::Hwnd hwnd);

// The upgrade companions (move there when one shows a window) and the downgrade companions
// (fall back there when the source is gone) of a window target.
struct CompanionSet {
  std::vector<std::string> upgrade;
  std::vector<std::string> downgrade;
  bool operator==(const CompanionSet&) const = default;
};

CompanionSet companions_for_target(std::string_view target_id);

// The first visible, unminimised window of at least 400 x 300 whose process is one of `exes`
// (compared case-insensitively), in Z order.
std::optional<os::win::Hwnd> find_companion_window(const std::vector<std::string>& exes);
// The first top-level window of any kind whose process is one of `exes`.
std::optional<os::win::Hwnd> find_companion_process_window(const std::vector<std::string>& exes);

// The enumeration callbacks behind the two searches (the parameter is their search state).
bool companion_window_proc(os::win::Hwnd hwnd, intptr_t state);
bool companion_process_proc(os::win::Hwnd hwnd, intptr_t state);

}  // namespace vedur::capture::platform
