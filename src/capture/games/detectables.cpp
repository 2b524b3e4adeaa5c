#include "capture/games/detectables.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "capture/games/normalize.h"
#include "core/log.h"
#include "core/text.h"

namespace vedur::capture::games {

namespace {

// One executable of the application being read; the views point into the document or into the
// reader's store of unescaped strings.
struct DetectablesExe {
  std::string_view name;
  std::optional<std::string_view> os;
  bool is_launcher = false;
};

// The length of the well-formed UTF-8 sequence (RFC 3629) of two or more bytes at `p`, or 0.
size_t detectables_utf8_len(const char* p, const char* end) {
  const auto* s = reinterpret_cast<const uint8_t*>(p);
  const auto avail = static_cast<size_t>(end - p);
  const uint8_t c = s[0];
  const auto cont = [&](size_t k) { return k < avail && (s[k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 2) return 0;
    const uint8_t lo = c == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = c == 0xED ? 0x9F : 0xBF;
    if (s[1] < lo || s[1] > hi) return 0;
    return cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 2) return 0;
    const uint8_t lo = c == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = c == 0xF4 ? 0x8F : 0xBF;
    if (s[1] < lo || s[1] > hi) return 0;
    return cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

bool detectables_starts_value(char c) {
  return c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
         (c >= '0' && c <= '9');
}

enum class AppKey { Id, Name, IconHash, Executables, Other };
enum class ExeKey { Name, Os, IsLauncher, Other };

// A one-pass reader of the document: it checks the JSON grammar (RFC 8259) and the list's
// types as it goes and indexes each application as soon as its object ends.
class DetectablesReader {
 public:
  explicit DetectablesReader(std::string_view doc)
      : begin_(doc.data()), p_(doc.data()), end_(doc.data() + doc.size()) {}

  DetectablesOutcome run() {
    DetectablesOutcome out;
    if (!read_document()) {
      out.reason = std::move(reason_);
      out.offset = offset_;
      return out;
    }
    if (db_.by_exe.empty()) {
      out.reason = "the list indexes no executable";
      out.offset = static_cast<size_t>(end_ - begin_);
      return out;
    }
    out.db = std::move(db_);
    return out;
  }

 private:
  bool fail(const char* at, std::string why) {
    reason_ = std::move(why);
    offset_ = static_cast<size_t>(at - begin_);
    return false;
  }
  bool fail_expected(const char* what) {
    if (p_ >= end_) return fail(p_, fmt::format("unexpected end of the document, expected {}", what));
    return fail(p_, fmt::format("expected {}", what));
  }
  char peek() const { return p_ < end_ ? *p_ : '\0'; }
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool enter(size_t depth) {
    if (depth > kMaxDetectablesDepth) {
      return fail(p_, fmt::format("nesting deeper than {}", kMaxDetectablesDepth));
    }
    return true;
  }

  bool read_document() {
    ws();
    if (peek() != '[') {
      if (p_ < end_ && detectables_starts_value(*p_)) return fail(p_, "the top level is not an array");
      return fail_expected("a JSON value");
    }
    if (!read_array(1, [this](size_t depth) { return read_app(depth); }, "an application")) {
      return false;
    }
    ws();
    if (p_ != end_) return fail(p_, "bytes after the array");
    return true;
  }

  // The array at p_ ('['), each element read by `element(depth)` with p_ at its first byte.
  template <class Element>
  bool read_array(size_t depth, Element&& element, const char* element_kind) {
    if (!enter(depth)) return false;
    ++p_;
    ws();
    if (peek() == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (element_kind && peek() != '{') {
        if (p_ < end_ && detectables_starts_value(*p_)) {
          return fail(p_, fmt::format("{} is not an object", element_kind));
        }
        return fail_expected("a value");
      }
      if (!element(depth + 1)) return false;
      ws();
      if (peek() == ',') {
        ++p_;
        ws();
        continue;
      }
      if (peek() == ']') {
        ++p_;
        return true;
      }
      return fail_expected("',' or ']'");
    }
  }

  // The object at p_ ('{'); `member(key, key_at, depth)` reads each value, with p_ at it.
  template <class Member>
  bool read_object(size_t depth, Member&& member) {
    if (!enter(depth)) return false;
    ++p_;
    ws();
    if (peek() == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (peek() != '"') return fail_expected("a key");
      const char* key_at = p_;
      std::string_view key;
      if (!read_string(key, false)) return false;
      ws();
      if (peek() != ':') return fail_expected("':'");
      ++p_;
      ws();
      if (!member(key, key_at, depth)) return false;
      ws();
      if (peek() == ',') {
        ++p_;
        ws();
        continue;
      }
      if (peek() == '}') {
        ++p_;
        return true;
      }
      return fail_expected("',' or '}'");
    }
  }

  bool skip_value(size_t depth) {
    switch (peek()) {
      case '"': {
        std::string_view ignored;
        return read_string(ignored, false);
      }
      case '{':
        return read_object(depth, [this](std::string_view, const char*, size_t d) {
          return skip_value(d + 1);
        });
      case '[':
        return read_array(depth, [this](size_t d) { return skip_value(d); }, nullptr);
      case 't':
        return read_literal("true");
      case 'f':
        return read_literal("false");
      case 'n':
        return read_literal("null");
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return read_number();
        return fail_expected("a value");
    }
  }

  bool read_literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return fail_expected("a value");
    }
    p_ += word.size();
    return true;
  }

  bool read_number() {
    const auto digit = [this] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    if (peek() == '-') ++p_;
    if (peek() == '0') {
      ++p_;
    } else if (digit()) {
      while (digit()) ++p_;
    } else {
      return fail_expected("a digit");
    }
    if (peek() == '.') {
      ++p_;
      if (!digit()) return fail_expected("a digit");
      while (digit()) ++p_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!digit()) return fail_expected("a digit");
      while (digit()) ++p_;
    }
    return true;
  }

  bool read_hex4(const char* at, uint32_t& out) {
    if (end_ - at < 4) return fail(at, "unexpected end of the document in a \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = at[i];
      uint32_t v;
      if (c >= '0' && c <= '9') {
        v = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return fail(at + i, "bad \\u escape");
      }
      out = (out << 4) | v;
    }
    return true;
  }

  // Unescapes the escape at p_ ('\\') into `buf` and moves past it.
  bool read_escape(std::string& buf) {
    const char* at = p_;
    if (end_ - p_ < 2) return fail(at, "unexpected end of the document in an escape");
    char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"': buf.push_back('"'); return true;
      case '\\': buf.push_back('\\'); return true;
      case '/': buf.push_back('/'); return true;
      case 'b': buf.push_back('\b'); return true;
      case 'f': buf.push_back('\f'); return true;
      case 'n': buf.push_back('\n'); return true;
      case 'r': buf.push_back('\r'); return true;
      case 't': buf.push_back('\t'); return true;
      case 'u': break;
      default: return fail(at, "bad escape");
    }
    uint32_t cp;
    if (!read_hex4(p_, cp)) return false;
    p_ += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(at, "unpaired surrogate escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low;
      if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || !read_hex4(p_ + 2, low) ||
          low < 0xDC00 || low > 0xDFFF) {
        return fail(at, "unpaired surrogate escape");
      }
      p_ += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    core::append_utf8(buf, static_cast<char32_t>(cp));
    return true;
  }

  // The string at p_ ('"'). `keep`: the result must outlive the next string read.
  bool read_string(std::string_view& out, bool keep) {
    ++p_;
    const char* start = p_;
    const char* run = p_;
    std::string* buf = nullptr;
    for (;;) {
      if (p_ >= end_) return fail(p_, "unexpected end of the document in a string");
      const auto c = static_cast<uint8_t>(*p_);
      if (c == '"') break;
      if (c < 0x20) return fail(p_, "control character in a string");
      if (c == '\\') {
        if (!buf) {
          buf = keep ? &decoded_.emplace_back() : &scratch_;
          buf->clear();
        }
        buf->append(run, p_);
        if (!read_escape(*buf)) return false;
        run = p_;
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      size_t n = detectables_utf8_len(p_, end_);
      if (n == 0) return fail(p_, "ill-formed UTF-8 in a string");
      p_ += n;
    }
    if (buf) {
      buf->append(run, p_);
      out = *buf;
    } else {
      out = std::string_view(start, static_cast<size_t>(p_ - start));
    }
    ++p_;
    return true;
  }

  // A string, or null as none; anything else is a type error naming `what`.
  bool read_optional_string(std::optional<std::string_view>& out, const char* what) {
    if (peek() == '"') {
      std::string_view s;
      if (!read_string(s, true)) return false;
      out = s;
      return true;
    }
    if (peek() == 'n') {
      if (!read_literal("null")) return false;
      out.reset();
      return true;
    }
    return type_error(what, "a string or null");
  }

  bool type_error(const char* what, const char* wanted) {
    if (p_ < end_ && detectables_starts_value(*p_)) {
      return fail(p_, fmt::format("{} is not {}", what, wanted));
    }
    return fail_expected("a value");
  }

  static AppKey app_key(std::string_view k) {
    if (k == "id") return AppKey::Id;
    if (k == "name") return AppKey::Name;
    if (k == "icon_hash") return AppKey::IconHash;
    if (k == "executables") return AppKey::Executables;
    return AppKey::Other;
  }
  static ExeKey exe_key(std::string_view k) {
    if (k == "name") return ExeKey::Name;
    if (k == "os") return ExeKey::Os;
    if (k == "is_launcher") return ExeKey::IsLauncher;
    return ExeKey::Other;
  }

  bool read_app(size_t depth) {
    const char* app_at = p_;
    std::optional<std::string_view> id;
    std::optional<std::string_view> name;
    std::optional<std::string_view> icon_hash;
    bool seen[4] = {false, false, false, false};
    exes_.clear();
    decoded_.clear();
    bool ok = read_object(depth, [&](std::string_view key, const char* key_at, size_t d) {
      AppKey k = app_key(key);
      if (k == AppKey::Other) return skip_value(d + 1);
      auto& was = seen[static_cast<int>(k)];
      if (was) return fail(key_at, fmt::format("duplicate key \"{}\" in an application", key));
      was = true;
      switch (k) {
        case AppKey::Id:
          return read_optional_string(id, "an application's \"id\"");
        case AppKey::IconHash:
          return read_optional_string(icon_hash, "an application's \"icon_hash\"");
        case AppKey::Name: {
          if (peek() != '"') return type_error("an application's \"name\"", "a string");
          std::string_view s;
          if (!read_string(s, true)) return false;
          name = s;
          return true;
        }
        case AppKey::Executables:
          if (peek() == '[') {
            return read_array(d + 1, [this](size_t ed) { return read_exe(ed); },
                              "an executable");
          }
          if (peek() == 'n') return read_literal("null");
          return type_error("an application's \"executables\"", "an array or null");
        case AppKey::Other:
          break;
      }
      return true;
    });
    if (!ok) return false;
    if (!name) return fail(app_at, "an application has no \"name\"");
    index_app(*name, id, icon_hash);
    return true;
  }

  bool read_exe(size_t depth) {
    const char* exe_at = p_;
    DetectablesExe exe;
    bool has_name = false;
    bool seen[3] = {false, false, false};
    bool ok = read_object(depth, [&](std::string_view key, const char* key_at, size_t d) {
      ExeKey k = exe_key(key);
      if (k == ExeKey::Other) return skip_value(d + 1);
      auto& was = seen[static_cast<int>(k)];
      if (was) return fail(key_at, fmt::format("duplicate key \"{}\" in an executable", key));
      was = true;
      switch (k) {
        case ExeKey::Name:
          if (peek() != '"') return type_error("an executable's \"name\"", "a string");
          has_name = true;
          return read_string(exe.name, true);
        case ExeKey::Os:
          return read_optional_string(exe.os, "an executable's \"os\"");
        case ExeKey::IsLauncher:
          if (peek() == 't') {
            exe.is_launcher = true;
            return read_literal("true");
          }
          if (peek() == 'f') {
            exe.is_launcher = false;
            return read_literal("false");
          }
          return type_error("an executable's \"is_launcher\"", "true or false");
        case ExeKey::Other:
          break;
      }
      return true;
    });
    if (!ok) return false;
    if (!has_name) return fail(exe_at, "an executable has no \"name\"");
    exes_.push_back(exe);
    return true;
  }

  void index_app(std::string_view name, std::optional<std::string_view> id,
                 std::optional<std::string_view> icon_hash) {
    const bool has_pair = id && icon_hash;
    if (has_pair) {
      std::string t = normalize_game_name(name);
      if (db_.by_name.find(t) == db_.by_name.end()) {
        db_.by_name.emplace(std::move(t), GameIds{std::string(*id), std::string(*icon_hash)});
      }
    }
    for (const DetectablesExe& exe : exes_) {
      if (exe.os && *exe.os != "win32") continue;
      std::string n = core::ascii_lower(core::trim_unicode_space(exe.name));
      for (char& c : n) {
        if (c == '\\') c = '/';
      }
      const size_t slash = n.rfind('/');
      const std::string_view key =
          slash == std::string::npos ? std::string_view(n) : std::string_view(n).substr(slash + 1);
      if (key.empty()) continue;
      if (slash == std::string::npos && is_generic_executable(key)) continue;

      GameEntry entry;
      entry.name = std::string(name);
      if (has_pair) {
        entry.id = std::string(*id);
        entry.icon_hash = std::string(*icon_hash);
      }
      entry.is_launcher = exe.is_launcher;
      auto it = db_.by_exe.find(key);
      if (it == db_.by_exe.end()) it = db_.by_exe.emplace(std::string(key), std::vector<GameEntry>{}).first;
      if (slash != std::string::npos) entry.path_suffix = std::move(n);
      it->second.push_back(std::move(entry));
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string reason_;
  size_t offset_ = 0;
  GamesDb db_;
  std::vector<DetectablesExe> exes_;  // the current application's executables
  std::deque<std::string> decoded_;   // unescaped strings of the current application
  std::string scratch_;               // unescaped keys and skipped strings
};

}  // namespace

DetectablesOutcome read_detectables(std::string_view document) {
  return DetectablesReader(document).run();
}

std::optional<GamesDb> parse_detectables(std::string_view document) {
  DetectablesOutcome out = read_detectables(document);
  if (!out.db) {
    LOG_DEBUG(kGamesDbLogTarget, "[GamesDb] detectables refused at byte {}: {}", out.offset,
              out.reason);
  }
  return std::move(out.db);
}

}  // namespace vedur::capture::games
