#pragma once
// Semantic versions (Semantic Versioning 2.0.0): MAJOR.MINOR.PATCH with optional pre-release
// identifiers after "-" and build metadata after "+".

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vedur::context {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // pre-release identifiers, empty when none
  std::string build;  // build metadata, empty when none

  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

Result<SemVer> parse_semver(std::string_view text);

// Precedence (Semantic Versioning 2.0.0, rule 11): negative when `a` comes before `b`, zero when
// they are equal in precedence, positive after. Build metadata takes no part.
int compare_precedence(const SemVer& a, const SemVer& b);

// Whether the version text `candidate` has a higher precedence than `running`; an error when
// either text is not a semantic version.
Result<bool> semver_newer(std::string_view candidate, std::string_view running);

}  // namespace vedur::context
