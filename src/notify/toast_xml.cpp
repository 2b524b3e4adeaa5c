#include "notify/toast_xml.h"

#include <fmt/format.h>

#include "core/base64.h"

namespace vedur::notify {

std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string launch_argument(const std::optional<std::string>& context) {
  std::string out(kLaunchBase);
  if (context) out += "?context=" + percent_encode(*context);
  return out;
}

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", h);
}

std::string_view avatar_extension(std::string_view media_type) {
  if (media_type == "image/png") return "png";
  if (media_type == "image/gif") return "gif";
  if (media_type == "image/bmp") return "bmp";
  if (media_type == "image/webp") return "webp";
  return "jpg";
}

std::optional<DataUrl> parse_data_url(std::string_view url) {
  constexpr std::string_view kPrefix = "data:";
  constexpr std::string_view kSuffix = ";base64";
  if (url.size() < kPrefix.size() || url.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view rest = url.substr(kPrefix.size());
  const size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view header = rest.substr(0, comma);
  if (header.size() < kSuffix.size() || header.substr(header.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  auto bytes = core::base64_decode(rest.substr(comma + 1), core::Base64Padding::Canonical);
  if (!bytes) return std::nullopt;
  return DataUrl{std::string(header.substr(0, header.size() - kSuffix.size())), std::move(*bytes)};
}

std::string avatar_file_name(std::string_view icon_key, std::string_view media_type) {
  return fmt::format("vedur_avatar_{}.{}", fnv1a64(icon_key), avatar_extension(media_type));
}

std::string toast_xml(std::string_view activation_type, std::string_view launch_escaped,
                      const std::optional<std::string>& image_path_escaped) {
  std::string xml;
  xml += "<toast activationType=\"";
  xml += activation_type;
  xml += "\" launch=\"";
  xml += launch_escaped;
  xml += "\"><visual><binding template=\"ToastGeneric\"><text>{title}</text><text>{body}</text>";
  if (image_path_escaped) {
    xml += "<image placement=\"appLogoOverride\" hint-crop=\"circle\" src=\"";
    xml += *image_path_escaped;
    xml += "\"/>";
  }
  xml += "</binding></visual><audio silent=\"true\"/></toast>";
  return xml;
}

}  // namespace vedur::notify
