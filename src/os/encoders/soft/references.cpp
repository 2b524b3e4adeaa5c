#include "os/encoders/soft/references.h"

namespace vedur::os::encoders {

ReferenceTracker::ReferenceTracker(uint32_t slots, uint32_t history)
    : history_limit_(history == 0 ? 1 : history), slots_(slots) {}

const ReferenceTracker::Picture* ReferenceTracker::find(uint64_t seq) const {
  if (seq < first_seq_ || seq - first_seq_ >= history_.size()) return nullptr;
  return &history_[size_t(seq - first_seq_)];
}

void ReferenceTracker::push(Picture p, uint8_t layer, uint32_t write_mask) {
  const uint64_t seq = first_seq_ + history_.size();
  history_.push_back(std::move(p));
  while (history_.size() > history_limit_) {
    history_.pop_front();
    ++first_seq_;
  }
  for (uint32_t i = 0; i < slots_.size(); ++i) {
    if (write_mask & (1u << i)) slots_[i] = Slot{seq, layer};
  }
}

void ReferenceTracker::key(uint64_t pts) {
  push(Picture{pts, false, {}}, 0, 0xFFFFFFFFu);
  started_ = true;
}

void ReferenceTracker::inter(uint64_t pts, uint8_t layer, std::span<const uint32_t> read_slots,
                             uint32_t write_mask) {
  Picture p{pts, false, {}};
  for (uint32_t s : read_slots) {
    if (s >= slots_.size()) continue;
    const uint64_t parent = slots_[s].seq;
    if (const Picture* q = find(parent); q && q->lost) p.lost = true;
    p.parents.push_back(parent);
  }
  push(std::move(p), layer, write_mask);
}

bool ReferenceTracker::usable(uint32_t slot, uint8_t layer) const {
  if (!started_ || slot >= slots_.size()) return false;
  const Slot& s = slots_[slot];
  if (s.layer > layer) return false;
  // A picture that has left the history is older than anything a receiver still reports.
  const Picture* p = find(s.seq);
  return p == nullptr || !p->lost;
}

bool ReferenceTracker::all_intact() const {
  for (uint32_t i = 0; i < slots_.size(); ++i) {
    if (!usable(i, 0xFF)) return false;
  }
  return true;
}

uint32_t ReferenceTracker::invalidate(std::span<const uint64_t> pts) {
  uint32_t found = 0;
  for (uint64_t t : pts) {
    bool hit = false;
    for (auto& p : history_) {
      if (p.pts == t) {
        p.lost = true;
        hit = true;
      }
    }
    if (hit) ++found;
  }
  if (found == 0) return 0;
  // Pictures are recorded in coding order, so one forward pass reaches every dependant.
  for (auto& p : history_) {
    if (p.lost) continue;
    for (uint64_t parent : p.parents) {
      if (const Picture* q = find(parent); q && q->lost) {
        p.lost = true;
        break;
      }
    }
  }
  return found;
}

}  // namespace vedur::os::encoders
