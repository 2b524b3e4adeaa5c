// Names of the video codecs.

#include <gtest/gtest.h>

#include "capture/wire/video_codec.h"

using vedur::capture::wire::VideoCodec;

TEST(VideoCodecText, DisplayAndDebugNames) {
  EXPECT_EQ(fmt::format("{} {}", VideoCodec::Av1, VideoCodec::H264), "AV1 H.264");
  EXPECT_EQ(fmt::format("{:?} {:?}", VideoCodec::Av1, VideoCodec::H264), "Av1 H264");
  EXPECT_EQ(static_cast<int>(VideoCodec::Av1), 0);
  EXPECT_EQ(static_cast<int>(VideoCodec::H264), 1);
}
