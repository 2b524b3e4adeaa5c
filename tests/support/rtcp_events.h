#pragma once
// The net sender's RTCP events as tests read them.

#include <utility>
#include <variant>
#include <vector>

#include "capture/pipeline/net_sender.h"

namespace vedur::test {

// Moves every event queued now to the end of `out`, oldest first.
inline void drain_events(capture::pipeline::EventReceiver& rx,
                         std::vector<capture::pipeline::RtcpEvent>& out) {
  while (auto e = rx.try_recv()) out.push_back(std::move(*e));
}

// Every event queued now, oldest first.
inline std::vector<capture::pipeline::RtcpEvent> drain_events(
    capture::pipeline::EventReceiver& rx) {
  std::vector<capture::pipeline::RtcpEvent> out;
  drain_events(rx, out);
  return out;
}

// The events of one kind, in order.
template <class E>
std::vector<E> of_kind(const std::vector<capture::pipeline::RtcpEvent>& events) {
  std::vector<E> out;
  for (const auto& e : events) {
    if (auto* p = std::get_if<E>(&e)) out.push_back(*p);
  }
  return out;
}

}  // namespace vedur::test
