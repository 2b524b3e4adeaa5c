#include "context/semver.h"

#include <charconv>
#include <utility>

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

namespace {

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Numeric identifiers compare as numbers (they hold no leading zero, so the longer is the
// larger), others in ASCII order; numeric ones come before others.
int compare_identifier(std::string_view a, std::string_view b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  if (na != nb) return na ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

}  // namespace

int compare_precedence(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A version with pre-release identifiers comes before the same version without them.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  std::string_view pa = a.pre, pb = b.pre;
  while (true) {
    size_t da = pa.find('.'), db = pb.find('.');
    int c = compare_identifier(pa.substr(0, da), pb.substr(0, db));
    if (c != 0) return c;
    bool enda = da == std::string_view::npos, endb = db == std::string_view::npos;
    // A larger set of identifiers comes after a smaller one when all before are equal.
    if (enda || endb) return enda == endb ? 0 : enda ? -1 : 1;
    pa.remove_prefix(da + 1);
    pb.remove_prefix(db + 1);
  }
}

Result<bool> semver_newer(std::string_view candidate, std::string_view running) {
  auto c = parse_semver(candidate);
  if (!c) return tl::unexpected(c.error());
  auto r = parse_semver(running);
  if (!r) return tl::unexpected(r.error());
  return compare_precedence(*c, *r) > 0;
}

}  // namespace vedur::context
