#pragma once
// What a receiver can still decode after frames of a stream were dropped before they were sent.
// A dropped frame leaves the later frames that reference it undecodable, and the receiver
// cannot tell (the frames that do go out are numbered without gaps): such frames are held back
// until a frame that no longer depends on the dropped one has gone out.
//
// A frame of the base temporal layer (every H.264 frame, every keyframe) may be referenced by
// everything after it: the stream then waits for a keyframe. A frame of an upper temporal layer
// is referenced only by frames of the layers above it that come before the next frame of its
// own layer or below: those are held until such a frame goes out.

#include <cstdint>
#include <optional>

#include "capture/wire/encoded_packet.h"

namespace vedur::capture::wire {

struct ReferenceHold {
  // A frame that every later frame may reference was dropped: only a keyframe goes out.
  bool awaiting_keyframe = false;
  // An upper temporal layer frame was dropped: frames of the layers above this one are held.
  std::optional<uint8_t> hold_above;

  // A frame of the stream (a keyframe or not, of temporal layer `temporal_id`) was dropped
  // unsent. `every_frame_referenced`: the codec's later frames may reference any frame (H.264).
  // True when the stream now needs a keyframe that was not asked for yet (it just broke, or the
  // keyframe it waited for was the frame dropped).
  bool note_dropped(bool keyframe, uint8_t temporal_id, bool every_frame_referenced = false) {
    if (every_frame_referenced || temporal_id == 0 || keyframe) {
      const bool ask = !awaiting_keyframe || keyframe;
      awaiting_keyframe = true;
      hold_above.reset();
      return ask;
    }
    if (!hold_above || temporal_id < *hold_above) hold_above = temporal_id;
    return false;
  }
  bool note_dropped(const EncodedPacket& packet, bool every_frame_referenced = false) {
    return note_dropped(packet.keyframe, packet.temporal_id, every_frame_referenced);
  }

  // Whether a frame must be held back (it may reference a dropped frame).
  bool holds(bool keyframe, uint8_t temporal_id) const {
    if (keyframe) return false;
    if (awaiting_keyframe) return true;
    return hold_above && temporal_id > *hold_above;
  }
  bool holds(const EncodedPacket& packet) const { return holds(packet.keyframe, packet.temporal_id); }

  // A frame went out: the holds it resolves end.
  void note_sent(bool keyframe, uint8_t temporal_id) {
    if (keyframe) {
      awaiting_keyframe = false;
      hold_above.reset();
    } else if (hold_above && temporal_id <= *hold_above) {
      hold_above.reset();
    }
  }
  void note_sent(const EncodedPacket& packet) { note_sent(packet.keyframe, packet.temporal_id); }
};

}  // namespace vedur::capture::wire
