#pragma once
// Game titles reduced to a lookup key.

#include <string>
#include <string_view>

namespace vedur::capture::games {

// The title's alphabetic and numeric characters (Unicode Alphabetic; categories Nd, Nl, No),
// each replaced by its full lower-case mapping taken alone (no context rules), concatenated.
// Everything else is dropped. Ill-formed UTF-8 counts as U+FFFD and is dropped too.
std::string normalize_game_name(std::string_view title);

}  // namespace vedur::capture::games
