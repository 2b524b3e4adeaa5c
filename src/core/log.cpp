#include "core/log.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "core/private_file.h"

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

// Writes all of `data` to a regular file, retrying after signals; answers the bytes written.
size_t write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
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

namespace {

// The length of the control character at `i` (0 when there is none): C0 and DEL are one byte,
// C1 (C2 80..9F) two, LINE and PARAGRAPH SEPARATOR (E2 80 A8/A9) three.
size_t control_at(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < text.size()) {
    const auto n = static_cast<unsigned char>(text[i + 1]);
    if (n >= 0x80 && n <= 0x9F) return 2;
  }
  if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
    const auto n = static_cast<unsigned char>(text[i + 2]);
    if (n == 0xA8 || n == 0xA9) return 3;
  }
  return 0;
}

bool has_control(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 || c == 0x7F || c == 0xC2 || c == 0xE2) && control_at(text, i) != 0) return true;
  }
  return false;
}

// Appends the escape of the control character of `len` bytes at `i`.
void append_escape(std::string& out, std::string_view text, size_t i, size_t len) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (len == 1) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\x{:02x}", c);
    }
  } else if (len == 2) {
    out += fmt::format("\\u{{{:04x}}}", static_cast<unsigned char>(text[i + 1]));
  } else {
    out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u{2028}" : "\\u{2029}";
  }
}

// The length of the UTF-8 sequence at `i`: its lead byte and the continuation bytes that follow
// it, as many as the lead announces (fewer where the text has fewer); 1 for any other byte.
size_t sequence_at(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  const size_t follow = c >= 0xF8 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  size_t n = 1;
  while (n <= follow && i + n < text.size() &&
         (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) {
    ++n;
  }
  return n;
}

}  // namespace

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t len = control_at(text, i);
    if (len == 0) {
      out.push_back(text[i]);
      continue;
    }
    append_escape(out, text, i, len);
    i += len - 1;
  }
  return out;
}

std::string_view written_message(std::string_view text, std::string& storage) {
  if (text.size() <= kMaxLogMessage && !has_control(text)) return text;
  storage.clear();
  storage.reserve(std::min(text.size(), kMaxLogMessage) + 32);
  // Character by character, each whole or not at all, up to the most a record carries.
  size_t i = 0;
  while (i < text.size()) {
    const size_t before = storage.size();
    size_t len = control_at(text, i);
    if (len != 0) {
      append_escape(storage, text, i, len);
    } else {
      len = sequence_at(text, i);
      storage.append(text.substr(i, len));
    }
    if (storage.size() > kMaxLogMessage) {
      storage.resize(before);
      break;
    }
    i += len;
  }
  if (i < text.size()) storage += fmt::format(" \u2026 ({} bytes more)", text.size() - i);
  return storage;
}

std::string cut_for_record(std::string_view text, size_t room) {
  // Room for the note with the most digits it can have.
  const size_t note = fmt::formatted_size(" \u2026 ({} bytes more)", text.size());
  const size_t keep = room > note ? room - note : 0;
  // The written length of the start read so far, character by character.
  size_t written = 0;
  size_t i = 0;
  size_t kept = 0;  // the end of the start whose written form fits `keep`
  while (i < text.size()) {
    size_t len = control_at(text, i);
    size_t grows = 0;
    if (len != 0) {
      std::string escape;
      append_escape(escape, text, i, len);
      grows = escape.size();
    } else {
      len = sequence_at(text, i);
      grows = len;
    }
    if (written + grows > room) break;  // neither whole nor this start with the note
    written += grows;
    i += len;
    if (written <= keep) kept = i;
  }
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, kept));
  out += fmt::format(" \u2026 ({} bytes more)", text.size() - kept);
  return out;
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

LineWriter::LineWriter(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    socket_ = true;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // A second open file of the same pipe or terminal, non-blocking for this writer alone.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    own_fd_ = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own_fd_ >= 0) {
      fd_ = own_fd_;
    } else {
      wait_check_ = (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0;
    }
  }
}

LineWriter::~LineWriter() {
  if (own_fd_ >= 0) ::close(own_fd_);
}

bool LineWriter::write_line(std::string_view text) {
  std::lock_guard lock(mutex_);
  std::string out;
  out.reserve(text.size() + 2);
  if (cut_) out.push_back('\n');
  out.append(text);
  out.push_back('\n');
  size_t done = 0;
  while (done < out.size()) {
    size_t chunk = out.size() - done;
    if (wait_check_) {
      // Writable means room for at least PIPE_BUF bytes: a chunk that size goes in at once.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) break;
      chunk = std::min<size_t>(chunk, PIPE_BUF);
    }
    ssize_t n = socket_ ? ::send(fd_, out.data() + done, chunk, MSG_DONTWAIT | MSG_NOSIGNAL)
                        : ::write(fd_, out.data() + done, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // full (EAGAIN), gone (EPIPE) or broken: this line is lost
    done += static_cast<size_t>(n);
  }
  if (done == out.size()) {
    cut_ = false;
    return true;
  }
  if (done > 0) cut_ = true;
  lost_.fetch_add(1);
  return false;
}

LineWriter& standard_output() {
  static LineWriter* writer = new LineWriter(STDOUT_FILENO);  // outlives static destruction
  return *writer;
}

void StdoutOutput::write(const Record&, const std::string& line) {
  (void)standard_output().write_line(line);
}

FileOutput::FileOutput(std::string path, uint64_t max_bytes, int owned_dirs)
    : path_(std::move(path)), max_bytes_(max_bytes), owned_dirs_(owned_dirs) {
  size_t slash = path_.rfind('/');
  dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  if (!dir_.empty() && dir_[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) dir_ = std::string(cwd) + "/" + dir_;
  }
}

FileOutput::~FileOutput() {
  close_locked();
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void FileOutput::close_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool FileOutput::open_locked() {
  close_locked();
  fd_ = open_private_append(dir_fd_, name_.c_str());
  return fd_ >= 0;
}

void FileOutput::write(const Record&, const std::string& line) {
  std::lock_guard lock(mutex_);
  if (dir_fd_ < 0) dir_fd_ = open_private_dir(dir_.c_str(), owned_dirs_, true);
  if (dir_fd_ < 0) return;
  // Another process writing the same file takes the same lock around its rotation.
  while (::flock(dir_fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat open_st {};
  struct stat named_st {};
  bool current = fd_ >= 0 && ::fstat(fd_, &open_st) == 0 &&
                 ::fstatat(dir_fd_, name_.c_str(), &named_st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 open_st.st_ino == named_st.st_ino && open_st.st_dev == named_st.st_dev;
  if (!current && open_locked() && ::fstat(fd_, &open_st) != 0) close_locked();
  if (fd_ >= 0) {
    std::string out = line + "\n";
    uint64_t size = static_cast<uint64_t>(open_st.st_size);
    if (size > 0 && size + out.size() > max_bytes_) {
      close_locked();
      ::unlinkat(dir_fd_, name_.c_str(), 0);
      (void)open_locked();
    }
    if (fd_ >= 0) (void)write_all(fd_, out);
  }
  ::flock(dir_fd_, LOCK_UN);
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
  // One record, one line, whatever the message carries from outside.
  std::string written;
  message = written_message(message, written);
  Record record{level, target, message, file, line, clock.wall_now()};
  std::string text = format_line(record);
  for (auto& out : outputs_) out->write(record, text);
}

Logger& Logger::global() {
  static Logger* logger = new Logger();  // outlives static destruction: threads may still log
  return *logger;
}

}  // namespace vedur::core::log
