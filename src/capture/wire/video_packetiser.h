#pragma once
// The packetiser state a video stream carries beside its RtpStream: one kind per codec.

#include <variant>

#include "capture/wire/av1_rtp.h"
#include "capture/wire/h264_rtp.h"
#include "capture/wire/video_codec.h"

namespace vedur::capture::wire {

using VideoPacketiser = std::variant<H264Packetiser, Av1Packetiser>;

// An empty packetiser of the codec: no cached parameter sets or sequence header, no descriptor.
VideoPacketiser new_video_packetiser(VideoCodec codec);

VideoCodec packetiser_codec(const VideoPacketiser& p);

}  // namespace vedur::capture::wire
