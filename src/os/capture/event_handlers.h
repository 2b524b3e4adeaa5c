#pragma once
// The handlers registered on one event of a graphics-capture object. The owner guards the list
// with its own lock; handlers are invoked from a copy taken under that lock, and a handler that
// leaves the list is handed back so that it is released after the lock is let go.

#include <utility>
#include <vector>

#include "os/capture/types.h"

namespace vedur::os::capture::detail {

template <class Handler>
class EventHandlers {
 public:
  // Tokens count up from 1 for each list.
  EventToken add(Ref<Handler> handler) {
    const EventToken t = next_token_++;
    list_.emplace_back(t, std::move(handler));
    return t;
  }

  // The handler of that token (null when there is none), now out of the list.
  Ref<Handler> remove(EventToken token) {
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (it->first == token) {
        Ref<Handler> removed = std::move(it->second);
        list_.erase(it);
        return removed;
      }
    }
    return nullptr;
  }

  // Every handler, in the order added, for invoking outside the lock.
  std::vector<Ref<Handler>> copy() const {
    std::vector<Ref<Handler>> out;
    out.reserve(list_.size());
    for (const auto& [token, h] : list_) out.push_back(h);
    return out;
  }

  size_t size() const { return list_.size(); }

  // Every handler, leaving the list empty.
  std::vector<Ref<Handler>> take() {
    std::vector<Ref<Handler>> out = copy();
    list_.clear();
    return out;
  }

 private:
  EventToken next_token_ = 1;
  std::vector<std::pair<EventToken, Ref<Handler>>> list_;
};

}  // namespace vedur::os::capture::detail
