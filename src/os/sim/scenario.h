#pragma once
// Scenario files: a desktop described in JSON (see SCENARIO.md next to this file), and the
// built-in desktop the program shows when no scenario is given.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "os/sim/world.h"

namespace vedur::os::sim {

Result<Desktop> parse_scenario(const nlohmann::json& scenario);
Result<Desktop> parse_scenario_text(std::string_view text);
// The largest scenario file read.
inline constexpr size_t kMaxScenarioBytes = size_t{16} << 20;
// Reads and parses the scenario file at `path`: a regular file only (a FIFO or a device is
// refused at once, never waited on) of at most kMaxScenarioBytes.
Result<Desktop> read_scenario_file(const std::string& path);

// The built-in scenario, as JSON text, and the desktop it describes.
std::string default_scenario_text();
Desktop default_desktop();

// The scenario path a command line names with "--scenario PATH" or "--scenario=PATH".
std::optional<std::string> scenario_argument(int argc, char** argv);

// Loads the process's world: the file at `path` when given, else the file named by
// VEDUR_SCENARIO when set, else the built-in desktop. Answers a description of the source
// ("built-in" or the path). A file that cannot be read or parsed is an error and leaves the
// built-in desktop loaded.
Result<std::string> load_global_world(std::optional<std::string> path);

}  // namespace vedur::os::sim
