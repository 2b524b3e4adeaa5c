#include "context/asset_protocol.h"

#include "core/log.h"
#include "core/text.h"

namespace vedur::context {

namespace {

constexpr std::string_view kTarget = "app_lib::context::assets";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes the byte XX; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_policy_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_policy_space(std::string_view s) {
  while (!s.empty() && is_policy_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_policy_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string asset_request_path(std::string_view url, std::string_view origin) {
  size_t cut = 0;
  while (cut < url.size() && url[cut] != '?' && url[cut] != '#') ++cut;
  url = url.substr(0, cut);
  std::string_view path = url.starts_with(origin) ? url.substr(origin.size()) : std::string_view{};
  if (path.ends_with('/')) path.remove_suffix(1);
  // Most addresses are plain ASCII without escapes: no decoding pass for them.
  std::string decoded =
      path.find('%') == std::string_view::npos ? std::string(path) : percent_decode(path);
  if (!is_ascii(decoded)) decoded = core::utf8_lossy(decoded);
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view url,
                                  const AssetServing& serving) {
  const std::string path = asset_request_path(url, serving.origin);
  // The candidates, in order: the path, with ".html", with "/index.html", then the page.
  std::string with_suffix;
  const auto candidate = [&path, &with_suffix](size_t i) -> std::string_view {
    static constexpr std::string_view kSuffixes[] = {"", ".html", "/index.html"};
    if (i == 0) return path;
    if (i >= std::size(kSuffixes)) return "index.html";
    with_suffix.assign(path).append(kSuffixes[i]);
    return with_suffix;
  };
  constexpr size_t kCandidates = 4;
  std::string key;
  for (size_t i = 0; i < kCandidates; ++i) {
    assign_asset_key(key, candidate(i));
    auto bytes = table.find(key);
    if (!bytes) {
      if (i + 1 < kCandidates) {
        LOG_DEBUG(kTarget, "asset `{}` not found; fallback to {}", path, candidate(i + 1));
      }
      continue;
    }
    AssetResponse response;
    response.headers.reserve(serving.csp ? 2 : 1);
    response.headers.emplace_back("Content-Type", std::string(asset_content_type(key)));
    if (serving.csp) {
      std::string policy(*serving.csp);
      if (key.ends_with(".html")) policy = policy_with_hashes(policy, table.page_hashes(key));
      response.headers.emplace_back("Content-Security-Policy", std::move(policy));
    }
    response.body = std::move(*bytes);
    response.key = std::move(key);
    return response;
  }
  std::string error = fmt::format("asset not found: {}", path);
  LOG_ERROR(kTarget, "{}", error);
  return Err(std::move(error));
}

std::string_view asset_content_type(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  };
  const size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // The extension in lower case, in a buffer as long as the longest known one.
  constexpr size_t kLongest = std::string_view("webmanifest").size();
  if (dot != std::string_view::npos && name.size() - dot - 1 <= kLongest) {
    char lower[kLongest];
    const std::string_view ext = name.substr(dot + 1);
    for (size_t i = 0; i < ext.size(); ++i) {
      const char c = ext[i];
      lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view wanted(lower, ext.size());
    for (const auto& [e, type] : kTypes) {
      if (e.size() == wanted.size() && e[0] == wanted[0] && e == wanted) return type;
    }
  }
  return "application/octet-stream";
}

std::string policy_with_hashes(std::string_view policy, const PageHashes& hashes) {
  std::string out;
  bool script_done = false, style_done = false;
  size_t begin = 0;
  while (begin <= policy.size()) {
    size_t end = policy.find(';', begin);
    if (end == std::string_view::npos) end = policy.size();
    const std::string_view directive = trim_policy_space(policy.substr(begin, end - begin));
    begin = end + 1;
    if (directive.empty()) continue;
    if (!out.empty()) out += "; ";
    out += directive;

    size_t name_end = 0;
    while (name_end < directive.size() && !is_policy_space(directive[name_end])) ++name_end;
    const std::string name = core::ascii_lower(directive.substr(0, name_end));
    // A directive named twice counts only the first time.
    std::optional<CspHashKind> kind;
    if (name == "script-src" && !script_done) {
      kind = CspHashKind::Script;
      script_done = true;
    } else if (name == "style-src" && !style_done) {
      kind = CspHashKind::Style;
      style_done = true;
    }
    if (!kind) continue;
    for (const CspHash& h : hashes) {
      if (h.kind != *kind) continue;
      out += ' ';
      out += h.source;
    }
  }
  return out;
}

}  // namespace vedur::context
