#pragma once
// The service's list of detectable applications: a JSON array of applications
//   {"id": string|null, "name": string, "icon_hash": string|null,
//    "executables": [{"name": string, "os": string|null, "is_launcher": bool}, ...] | null}
// read strictly and in one pass into a GamesDb. Other keys are skipped whatever they hold. The
// whole document is refused when it is not JSON, holds anything after the array, gives a known
// key the wrong type or twice in one object, lacks a required name, holds ill-formed UTF-8 in
// any string (skipped ones too) or nests deeper than kMaxDetectablesDepth.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "capture/games/database.h"

namespace vedur::capture::games {

// The deepest nesting of arrays and objects a document may have.
inline constexpr size_t kMaxDetectablesDepth = 256;

struct DetectablesOutcome {
  std::optional<GamesDb> db;
  // Why there is none: what was wrong and at which byte offset of the document (the document's
  // size when it was read whole but indexed nothing).
  std::string reason;
  size_t offset = 0;
};

// The database the document yields, or none with the reason.
DetectablesOutcome read_detectables(std::string_view document);

// The database the document yields, or none when it is refused or indexes no executable (the
// reason and offset go to a debug line).
std::optional<GamesDb> parse_detectables(std::string_view document);

}  // namespace vedur::capture::games
