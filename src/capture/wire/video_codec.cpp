#include "capture/wire/video_codec.h"

namespace vedur::capture::wire {

std::string_view display_name(VideoCodec codec) {
  return codec == VideoCodec::Av1 ? "AV1" : "H.264";
}

std::string_view debug_name(VideoCodec codec) {
  return codec == VideoCodec::Av1 ? "Av1" : "H264";
}

}  // namespace vedur::capture::wire
