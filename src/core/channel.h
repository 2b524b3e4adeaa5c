#pragma once
// Bounded multi-producer, single-consumer channels, and a fair select over several receivers
// plus tickers. A channel closes when its last sender is gone (the receiver drains what is left
// and then sees Closed) or when its receiver is gone or closes it (senders see Closed).

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "core/clock.h"

namespace vedur::core {

enum class SendError { Full, Closed };
enum class RecvError { Empty, Closed };

using SendResult = tl::expected<void, SendError>;
template <class T>
using RecvResult = tl::expected<T, RecvError>;

// Wakes a select when one of its sources may have become ready.
class Waker {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      ++generation_;
    }
    cv_.notify_all();
  }

 private:
  friend class Select;
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(size_t capacity) : capacity(std::max<size_t>(capacity, 1)) {}

  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  size_t capacity;
  size_t senders = 1;
  bool receiver_alive = true;
  std::vector<std::weak_ptr<Waker>> wakers;

  // The wakers to notify once the lock is released. A receiver sits in one select or a few, so
  // the common case stays inline and a send allocates nothing.
  class WakeList {
   public:
    void add(std::shared_ptr<Waker> w) {
      if (count_ < inline_.size()) {
        inline_[count_++] = std::move(w);
      } else {
        more_.push_back(std::move(w));
      }
    }
    // Call without the lock held.
    void notify() const {
      for (size_t i = 0; i < count_; ++i) inline_[i]->notify();
      for (const auto& w : more_) w->notify();
    }

   private:
    std::array<std::shared_ptr<Waker>, 4> inline_;
    size_t count_ = 0;
    std::vector<std::shared_ptr<Waker>> more_;
  };

  // Call with the lock held; also forgets the wakers whose select is gone.
  WakeList live_wakers() {
    WakeList out;
    wakers.erase(std::remove_if(wakers.begin(), wakers.end(),
                                [&](const std::weak_ptr<Waker>& w) {
                                  auto s = w.lock();
                                  if (!s) return true;
                                  out.add(std::move(s));
                                  return false;
                                }),
                 wakers.end());
    return out;
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      std::swap(state_, copy.state_);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Queues the value when there is room; never waits.
  SendResult try_send(T value) {
    if (!state_) return tl::unexpected(SendError::Closed);
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return tl::unexpected(SendError::Closed);
    if (state_->queue.size() >= state_->capacity) return tl::unexpected(SendError::Full);
    return push(lock, std::move(value));
  }

  // Waits for room until the deadline (steady clock); Full when the deadline passes first.
  SendResult send_until(T value, Instant deadline) {
    if (!state_) return tl::unexpected(SendError::Closed);
    std::unique_lock lock(state_->mutex);
    bool room = state_->not_full.wait_until(lock, deadline, [&] {
      return !state_->receiver_alive || state_->queue.size() < state_->capacity;
    });
    if (!state_->receiver_alive) return tl::unexpected(SendError::Closed);
    if (!room) return tl::unexpected(SendError::Full);
    return push(lock, std::move(value));
  }

  // Waits for room as long as it takes; fails only when the receiver is gone.
  SendResult send(T value) {
    if (!state_) return tl::unexpected(SendError::Closed);
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] {
      return !state_->receiver_alive || state_->queue.size() < state_->capacity;
    });
    if (!state_->receiver_alive) return tl::unexpected(SendError::Closed);
    return push(lock, std::move(value));
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Gives up this sender now (the channel closes when it was the last one).
  void reset() { release(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  SendResult push(std::unique_lock<std::mutex>& lock, T&& value) {
    state_->queue.push_back(std::move(value));
    const auto wake = state_->live_wakers();
    lock.unlock();
    state_->not_empty.notify_one();
    wake.notify();
    return {};
  }

  void release() {
    if (!state_) return;
    typename detail::ChannelState<T>::WakeList wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wake = state_->live_wakers();
    }
    state_->not_empty.notify_all();
    wake.notify();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  explicit operator bool() const { return state_ != nullptr; }

  RecvResult<T> try_recv() {
    if (!state_) return tl::unexpected(RecvError::Closed);
    std::unique_lock lock(state_->mutex);
    return pop(lock);
  }

  // Waits for a value until the deadline (steady clock); Empty when the deadline passes first.
  RecvResult<T> recv_until(Instant deadline) {
    if (!state_) return tl::unexpected(RecvError::Closed);
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait_until(lock, deadline,
                                 [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop(lock);
  }

  RecvResult<T> recv() {
    if (!state_) return tl::unexpected(RecvError::Closed);
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop(lock);
  }

  // True when a receive would not wait: a value is queued or the channel is closed.
  bool ready() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->queue.empty() || state_->senders == 0;
  }

  size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Closes the channel from this end: from now on every send sees Closed. Answers the values
  // still queued, in order, so the receiver can deal with each one; nothing is received after.
  std::deque<T> close() {
    if (!state_) return {};
    std::deque<T> left;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      left.swap(state_->queue);
    }
    state_->not_full.notify_all();
    state_.reset();
    return left;
  }

  void attach(const std::shared_ptr<Waker>& waker) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->wakers.push_back(waker);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  RecvResult<T> pop(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) {
      return tl::unexpected(state_->senders == 0 ? RecvError::Closed : RecvError::Empty);
    }
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return value;
  }

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
    }
    state_->not_full.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A periodic deadline for a select: ready one period after the tick was last taken, so a tick
// taken late pushes the next one back and missed ticks are skipped, not bunched. Its instants
// are those of the clock of the select it is added to.
class Ticker {
 public:
  Ticker(Duration period, Instant first) : period_(period), next_(first) {}
  // The first tick is due one period from the clock's now.
  Ticker(Duration period, const Clock& clock) : Ticker(period, clock.now() + period) {}
  explicit Ticker(Duration period) : Ticker(period, std::chrono::steady_clock::now() + period) {}

  bool due(Instant now) const { return now >= next_; }
  Instant next() const { return next_; }
  // Marks the current tick as taken at `now`; the next is due one period later.
  void consume(Instant now) { next_ = now + period_; }

 private:
  Duration period_;
  Instant next_;
};

// Waits on several receivers and tickers at once. The scan for a ready source starts after
// the source returned last, so a busy source cannot starve the others. Tickers and deadlines
// are read on the select's clock (the machine's unless one is given); on a VirtualClock the
// wait ends when the clock is moved past a ticker's next tick.
class Select {
 public:
  explicit Select(Clock& clock = system_clock())
      : waker_(std::make_shared<Waker>()), clock_(&clock) {}

  template <class T>
  size_t add(Receiver<T>& rx) {
    rx.attach(waker_);
    Receiver<T>* p = &rx;
    sources_.push_back(Source{[p] { return p->ready(); }, nullptr});
    return sources_.size() - 1;
  }

  size_t add(Ticker& ticker) {
    sources_.push_back(Source{nullptr, &ticker});
    return sources_.size() - 1;
  }

  // The index of a ready source (a ticker that is due counts; the caller consumes it), or none
  // when the deadline (on the select's clock) passes first.
  std::optional<size_t> wait_until(Instant deadline);
  std::optional<size_t> wait() { return wait_until(Instant::max()); }

 private:
  struct Source {
    std::function<bool()> ready;
    Ticker* ticker;
  };

  std::optional<size_t> scan(Instant now);

  std::shared_ptr<Waker> waker_;
  Clock* clock_;
  std::vector<Source> sources_;
  size_t next_start_ = 0;
};

}  // namespace vedur::core
