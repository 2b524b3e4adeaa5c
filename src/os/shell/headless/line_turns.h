#pragma once
// The turns the control socket's connections take on one lane of line threads (see
// control_server.h). Each connection's lines wait in a queue of their own, in the order they
// were read; a free thread of the lane takes the first line of the connection whose turn it is:
// of the connections with a line waiting and none at work on the lane, the one that has waited
// longest since its last line was taken (or since its first one came). A connection whose line
// is at work joins the back of the turns again when that line is done and it has another.
//
// So a connection's lines are handled one at a time and in their order, and its next line waits
// for at most one line of each other connection, however many lines those have waiting: a
// client that sends a gigabyte of lines holds another client's line for no longer than one of
// them takes. With several threads on a lane, a line waits only while every thread is at a line
// of another connection.
//
// It is plain bookkeeping, without threads, locks or clocks: the caller keeps it under its own
// lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vedur::os::shell::headless {

template <class Item>
class LineTurns {
 public:
  using Key = uint64_t;  // the connection's
  struct Taken {
    Key key = 0;
    Item item;
  };

  // Queues `item` behind the lines of connection `key` waiting or at work.
  void push(Key key, Item item) {
    Queue& q = queues_[key];
    q.items.push_back(std::move(item));
    ++waiting_;
    if (q.items.size() == 1 && !q.at_work) turns_.push_back(key);
  }

  // Whether take() has a line to hand out now.
  bool can_take() const { return !turns_.empty(); }

  // The first line of the connection whose turn it is, which is at work from now until done();
  // none when every connection with lines waiting has one at work (or none waits).
  std::optional<Taken> take() {
    if (turns_.empty()) return std::nullopt;
    const Key key = turns_.front();
    turns_.pop_front();
    Queue& q = queues_.at(key);
    Taken taken{key, std::move(q.items.front())};
    q.items.pop_front();
    q.at_work = true;
    --waiting_;
    return taken;
  }

  // The line of connection `key` taken last is done: its next line, if any, takes its turn
  // behind those of the connections waiting now. A key with nothing at work is let be.
  void done(Key key) {
    auto it = queues_.find(key);
    if (it == queues_.end() || !it->second.at_work) return;
    it->second.at_work = false;
    if (it->second.items.empty()) {
      queues_.erase(it);
    } else {
      turns_.push_back(key);
    }
  }

  // Takes every line waiting out: each connection's in its order, the connections in the order
  // of their turns (those with a line at work last, as their turn comes last). What is at work
  // stays so until done().
  std::vector<Taken> take_all() {
    std::vector<Taken> all;
    all.reserve(waiting_);
    auto drain = [&](Key key) {
      auto it = queues_.find(key);
      if (it == queues_.end()) return;
      for (auto& item : it->second.items) all.push_back(Taken{key, std::move(item)});
      it->second.items.clear();
    };
    for (Key key : turns_) drain(key);
    turns_.clear();
    for (auto it = queues_.begin(); it != queues_.end();) {
      drain(it->first);
      it = it->second.at_work ? std::next(it) : queues_.erase(it);
    }
    waiting_ = 0;
    return all;
  }

  // Lines waiting (not at work).
  size_t waiting() const { return waiting_; }
  // Connections with a line at work.
  size_t at_work() const {
    size_t n = 0;
    for (const auto& [key, q] : queues_) n += q.at_work ? 1 : 0;
    return n;
  }
  // Connections known: with a line waiting or at work.
  size_t connections() const { return queues_.size(); }

 private:
  struct Queue {
    std::deque<Item> items;
    bool at_work = false;
  };
  std::unordered_map<Key, Queue> queues_;
  // The connections with a line waiting and none at work, in the order their turns come.
  std::deque<Key> turns_;
  size_t waiting_ = 0;
};

}  // namespace vedur::os::shell::headless
