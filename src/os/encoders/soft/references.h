#pragma once
// Which reference slots of an encoder hold pictures a receiver can still reconstruct. Every
// picture is recorded with the slots it predicted from and the slots it overwrote; invalidating
// a picture's timestamp marks it and every later picture that depends on it, directly or through
// others, so the encoder can steer its next picture away from them.

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace vedur::os::encoders {

class ReferenceTracker {
 public:
  // `slots` reference slots; `history` pictures are remembered for invalidation.
  ReferenceTracker(uint32_t slots, uint32_t history);

  // A key picture: it depends on nothing and fills every slot (at layer 0).
  void key(uint64_t pts);
  // An inter picture of temporal layer `layer` that read `read_slots` and wrote the slots set
  // in `write_mask` (bit i for slot i).
  void inter(uint64_t pts, uint8_t layer, std::span<const uint32_t> read_slots, uint32_t write_mask);

  // True when the slot holds a picture of layer `layer` or below that no invalidation reached.
  bool usable(uint32_t slot, uint8_t layer) const;
  // True when no slot holds a lost picture.
  bool all_intact() const;
  // Whether any slot was ever filled (false before the first key picture).
  bool started() const { return started_; }

  // Marks the pictures with these timestamps, and all that depend on them, as lost. Answers how
  // many of the timestamps named a remembered picture.
  uint32_t invalidate(std::span<const uint64_t> pts);

 private:
  struct Picture {
    uint64_t pts = 0;
    bool lost = false;
    std::vector<uint64_t> parents;  // sequence numbers
  };
  struct Slot {
    uint64_t seq = 0;
    uint8_t layer = 0;
  };
  const Picture* find(uint64_t seq) const;
  void push(Picture p, uint8_t layer, uint32_t write_mask);

  uint32_t history_limit_;
  std::vector<Slot> slots_;
  std::deque<Picture> history_;
  uint64_t first_seq_ = 0;  // sequence number of history_.front()
  bool started_ = false;
};

}  // namespace vedur::os::encoders
