#pragma once
// The video codec of a share's stream.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace vedur::capture::wire {

enum class VideoCodec : uint8_t { Av1 = 0, H264 = 1 };

// "AV1", "H.264".
std::string_view display_name(VideoCodec codec);
// "Av1", "H264".
std::string_view debug_name(VideoCodec codec);

}  // namespace vedur::capture::wire

// "{}" writes the display name, "{:?}" the debug name.
template <>
struct fmt::formatter<vedur::capture::wire::VideoCodec> {
  bool debug = false;

  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw format_error("invalid format for VideoCodec");
    return it;
  }

  template <class FormatContext>
  auto format(vedur::capture::wire::VideoCodec codec, FormatContext& ctx) const {
    std::string_view name = debug ? vedur::capture::wire::debug_name(codec)
                                  : vedur::capture::wire::display_name(codec);
    return fmt::format_to(ctx.out(), "{}", name);
  }
};
