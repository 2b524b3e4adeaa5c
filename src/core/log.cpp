#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace vedur::core::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

namespace {

// Writes `text` and a line end to `fd`, retrying after signals; answers the bytes written,
// fewer than asked when a write fails.
size_t write_line(int fd, const std::string& text) {
  std::string out = text;
  out.push_back('\n');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

std::string format_line(const Record& r) {
  auto secs = std::chrono::floor<std::chrono::seconds>(r.time).time_since_epoch().count();
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, r.target,
                     level_name(r.level), r.message);
}

Filter& Filter::set(std::string prefix, Level level) {
  for (auto& rule : rules_) {
    if (rule.first == prefix) {
      rule.second = level;
      return *this;
    }
  }
  rules_.emplace_back(std::move(prefix), level);
  return *this;
}

Level Filter::level_for(std::string_view target) const {
  const std::pair<std::string, Level>* best = nullptr;
  for (const auto& rule : rules_) {
    const std::string& p = rule.first;
    bool covers = target == p || (target.size() > p.size() + 1 && target.starts_with(p) &&
                                  target.substr(p.size(), 2) == "::");
    if (covers && (!best || p.size() > best->first.size())) best = &rule;
  }
  return best ? best->second : default_;
}

Level Filter::max_level() const {
  Level m = default_;
  for (const auto& rule : rules_) m = std::max(m, rule.second);
  return m;
}

void StdoutOutput::write(const Record&, const std::string& line) {
  std::lock_guard lock(mutex_);
  (void)write_line(STDOUT_FILENO, line);
}

FileOutput::FileOutput(std::string path, uint64_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {}

FileOutput::~FileOutput() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileOutput::open_locked(bool truncate) {
  if (fd_ >= 0) ::close(fd_);
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  fd_ = ::open(path_.c_str(), flags, 0644);
  if (fd_ < 0) return false;
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

void FileOutput::write(const Record&, const std::string& line) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0 && !open_locked(false)) return;
  if (size_ > 0 && size_ + line.size() + 1 > max_bytes_) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
    if (!open_locked(true)) return;
  }
  size_ += write_line(fd_, line);
}

Logger::Logger() = default;

void Logger::configure(Filter filter, std::vector<std::unique_ptr<Output>> outputs, Clock* clock) {
  std::unique_lock lock(mutex_);
  filter_ = std::move(filter);
  outputs_ = std::move(outputs);
  clock_ = clock;
  max_.store(outputs_.empty() ? 0 : static_cast<uint8_t>(filter_.max_level()));
}

void Logger::reset() {
  std::vector<std::unique_ptr<Output>> old;
  {
    std::unique_lock lock(mutex_);
    max_.store(0);
    old.swap(outputs_);
  }
}

bool Logger::enabled_slow(std::string_view target, Level level) const noexcept {
  std::shared_lock lock(mutex_);
  if (outputs_.empty()) return false;
  Level allowed = filter_.level_for(target);
  return level != Level::Off && static_cast<uint8_t>(level) <= static_cast<uint8_t>(allowed);
}

void Logger::write(Level level, std::string_view target, std::string_view file, uint32_t line,
                   std::string_view message) {
  std::shared_lock lock(mutex_);
  if (outputs_.empty()) return;
  Clock& clock = clock_ ? *clock_ : system_clock();
  Record record{level, target, message, file, line, clock.wall_now()};
  std::string text = format_line(record);
  for (auto& out : outputs_) out->write(record, text);
}

Logger& Logger::global() {
  static Logger* logger = new Logger();  // outlives static destruction: threads may still log
  return *logger;
}

}  // namespace vedur::core::log
