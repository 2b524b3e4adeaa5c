#include "capture/wire/video_packetiser.h"

namespace vedur::capture::wire {

VideoPacketiser new_video_packetiser(VideoCodec codec) {
  if (codec == VideoCodec::Av1) return new_av1_packetiser();
  return new_h264_packetiser();
}

VideoCodec packetiser_codec(const VideoPacketiser& p) {
  return std::holds_alternative<Av1Packetiser>(p) ? VideoCodec::Av1 : VideoCodec::H264;
}

}  // namespace vedur::capture::wire
