#pragma once
// The pieces a toast is built from, all pure: the launch argument, the tag hash, the avatar
// data URL, and the toast document.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vedur::notify {

inline constexpr std::string_view kLaunchBase = "vedur://notification";

// The launch argument: "vedur://notification", with "?context=" and the percent-encoded
// context when one is given.
std::string launch_argument(const std::optional<std::string>& context);

// Every byte but ASCII letters, digits and "-._~" becomes "%XX" (upper-case hexadecimal).
std::string percent_encode(std::string_view bytes);

// "&", "<", ">" and the double quote as entities, in that order; apostrophes stay.
std::string escape_xml(std::string_view text);

// The 64-bit FNV-1a hash of the bytes as 16 lower-case hexadecimal digits.
std::string fnv1a64(std::string_view bytes);

// The file extension of a data URL's media type.
std::string_view avatar_extension(std::string_view media_type);

// A decoded data URL: its media type and its bytes.
struct DataUrl {
  std::string media_type;
  std::vector<uint8_t> bytes;
};
// "data:{type};base64,{strict standard base64}"; none for anything else.
std::optional<DataUrl> parse_data_url(std::string_view url);

// The avatar cache file's name for an icon key.
std::string avatar_file_name(std::string_view icon_key, std::string_view media_type);

// The toast document; `launch_escaped` and `image_path_escaped` are already escaped.
std::string toast_xml(std::string_view activation_type, std::string_view launch_escaped,
                      const std::optional<std::string>& image_path_escaped);

}  // namespace vedur::notify
