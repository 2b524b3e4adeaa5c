#include "context/semver.h"

#include <charconv>

namespace vedur::context {

namespace {

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated non-empty identifiers; numeric ones without leading zeros when `numeric_rule`.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
      if (c < '0' || c > '9') all_digits = false;
    }
    if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Result<uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (s.empty()) return Errf("version {}: empty number", what);
  if (s.size() > 1 && s[0] == '0') return Errf("version {}: leading zero in \"{}\"", what, s);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    return Errf("version {}: invalid number \"{}\"", what, s);
  }
  return v;
}

}  // namespace

std::string SemVer::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return Errf("invalid build metadata in \"{}\"", text);
    core = core.substr(0, plus);
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return Errf("invalid pre-release in \"{}\"", text);
    core = core.substr(0, dash);
  }
  size_t d1 = core.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos ||
      core.find('.', d2 + 1) != std::string_view::npos) {
    return Errf("expected MAJOR.MINOR.PATCH in \"{}\"", text);
  }
  auto major = parse_number(core.substr(0, d1), "major");
  if (!major) return tl::unexpected(major.error());
  auto minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return tl::unexpected(minor.error());
  auto patch = parse_number(core.substr(d2 + 1), "patch");
  if (!patch) return tl::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

}  // namespace vedur::context
