#include "shell/logging.h"

#include "core/log.h"
#include "os/shell/lifecycle.h"

namespace vedur::shell {

using core::log::Level;

os::shell::plugins::LogSettings log_settings() {
  using os::shell::plugins::LogTarget;
  os::shell::plugins::LogSettings s;
  s.filter = core::log::Filter(Level::Info);
  s.filter.set("app_lib", Level::Debug);
  s.filter.set(os::shell::kWebviewBindingTarget, Level::Off);
  s.targets = {{LogTarget::Kind::Stdout, ""},
               {LogTarget::Kind::LogDir, "vedur"},
               {LogTarget::Kind::Webview, ""}};
  s.max_file_size = kLogFileLimit;
  return s;
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
      continue;
    }
    // C1 controls (U+0080..U+009F, NEL among them) are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        out += fmt::format("\\u{{{:04x}}}", n);
        ++i;
        continue;
      }
    }
    // LINE SEPARATOR and PARAGRAPH SEPARATOR are E2 80 A8 and E2 80 A9.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      auto n = static_cast<unsigned char>(text[i + 2]);
      if (n == 0xA8 || n == 0xA9) {
        out += n == 0xA8 ? "\\u{2028}" : "\\u{2029}";
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

void frontend_log(std::string_view level, std::string_view message) {
  constexpr const char* kTarget = "app_lib::shell::logging";
  std::string text = escape_control(message);
  if (level == "error") {
    LOG_ERROR(kTarget, "[Frontend] {}", text);
  } else if (level == "warn") {
    LOG_WARN(kTarget, "[Frontend] {}", text);
  } else {
    LOG_INFO(kTarget, "[Frontend] {}", text);
  }
}

}  // namespace vedur::shell
