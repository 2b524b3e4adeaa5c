#pragma once
// The decoding loops the video peers share: feeding units to dav1d or libavcodec's H.264
// decoder, draining it at the end, and stopping at the first error. What each peer keeps of a
// picture is its own.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <dav1d/dav1d.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace vedur_peers::detail {

using Units = std::vector<std::vector<uint8_t>>;

// Returns the error text that stops the loop, or an empty string to go on.
using OnDav1dPicture = std::function<std::string(const Dav1dPicture&)>;
using OnAvFrame = std::function<std::string(const AVFrame&)>;
using ConfigureH264 = std::function<void(AVCodecContext&)>;

// Decodes temporal units in the low-overhead format, one per entry, on one thread with strict
// standard compliance, and drains the decoder at the end. Returns the first error, or "".
std::string run_dav1d(const Units& temporal_units, const OnDav1dPicture& on_picture);

// Decodes Annex B access units, one per entry, on one thread; `configure` adjusts the context
// before it opens. Drains the decoder at the end. Returns the first error, or "".
std::string run_h264(const Units& access_units, const ConfigureH264& configure,
                     const OnAvFrame& on_frame);

}  // namespace vedur_peers::detail
