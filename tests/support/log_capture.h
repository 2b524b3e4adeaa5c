#pragma once
// Log records for tests. LogCapture takes what the global logger writes while it lives
// (everything from trace up, or from the level given) and puts the logger back to no outputs
// afterwards; given a clock, it notes the instant of each record on it (a bound on a virtual
// clock is read where the program logs that it acted); given a watcher, it calls it with each
// record as the program writes it, on the writing thread. LineCollector is an output that keeps
// the formatted lines it is given.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/log.h"

namespace vedur::test {

class LogCapture {
 public:
  struct Line {
    core::log::Level level;
    std::string target;
    std::string message;
    core::Instant at{};  // on the clock given, when one was
  };

  explicit LogCapture(core::log::Level from = core::log::Level::Trace, const core::Clock* clock = nullptr,
                      std::function<void(const Line&)> watcher = nullptr) {
    std::vector<std::unique_ptr<core::log::Output>> outputs;
    outputs.push_back(std::make_unique<core::log::CallbackOutput>(
        [this, clock, watcher = std::move(watcher)](const core::log::Record& r, const std::string&) {
          Line line{r.level, std::string(r.target), std::string(r.message), clock ? clock->now() : core::Instant{}};
          if (watcher) watcher(line);
          std::lock_guard lock(mutex_);
          lines_.push_back(std::move(line));
        }));
    core::log::Logger::global().configure(core::log::Filter(from), std::move(outputs));
  }
  ~LogCapture() { core::log::Logger::global().reset(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The records whose message contains `text`.
  std::vector<Line> matching(const std::string& text) const {
    std::vector<Line> out;
    for (auto& l : lines()) {
      if (l.message.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // The messages of one target, in order.
  std::vector<std::string> messages(std::string_view target) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.target == target) out.push_back(l.message);
    }
    return out;
  }
  // The messages of one level, in order.
  std::vector<std::string> messages_at(core::log::Level level) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Keeps every formatted line written to it, with the record's level.
class LineCollector final : public core::log::Output {
 public:
  using Lines = std::vector<std::pair<core::log::Level, std::string>>;
  explicit LineCollector(Lines* lines) : lines_(lines) {}
  void write(const core::log::Record& r, const std::string& line) override {
    lines_->emplace_back(r.level, line);
  }

 private:
  Lines* lines_;
};

}  // namespace vedur::test
