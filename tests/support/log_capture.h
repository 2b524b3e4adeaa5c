#pragma once
// Captures the records written to the global logger while it lives (everything from trace up),
// and puts the logger back to no outputs afterwards.

#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace vedur::test {

class LogCapture {
 public:
  struct Line {
    core::log::Level level;
    std::string target;
    std::string message;
  };

  LogCapture() {
    std::vector<std::unique_ptr<core::log::Output>> outputs;
    outputs.push_back(std::make_unique<core::log::CallbackOutput>(
        [this](const core::log::Record& r, const std::string&) {
          std::lock_guard lock(mutex_);
          lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
        }));
    core::log::Logger::global().configure(core::log::Filter(core::log::Level::Trace),
                                          std::move(outputs));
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

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace vedur::test
