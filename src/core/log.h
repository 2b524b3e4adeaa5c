#pragma once
// The logging facade. Every record has a target (the module path of the code that logged, such
// as "app_lib::shell::tray"), a level, its source file and line and a message. The filter is
// checked before the message is formatted, so a filtered record costs no formatting.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"

namespace vedur::core::log {

// The facade's own numbering: 1 error .. 5 trace; Off admits nothing.
enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::string_view file;
  uint32_t line;
  WallTime time;
};

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", time in UTC, no line ending.
std::string format_line(const Record& record);

// Control characters (C0, DEL, C1, U+2028, U+2029) written as escapes ("\n", "\x1b",
// "\u{0085}"), so a text stays on one line. Every message passes through it on its way to the
// outputs: a text from outside (a bind, a page, a file name, a server's answer) never starts a
// line of its own. Other text, the backslash included, is kept as it is.
std::string escape_control(std::string_view text);

// The most of a message a record carries, as written (its control characters escaped): a
// longer one (a page's text, a client's argument) is cut there, between two characters, and
// says how much of it was left out ("… (N bytes more)"). A log line says what happened; it never
// carries a client's megabytes into the log file (whose size rule would start it afresh for one
// record), onto the standard output and to every page.
inline constexpr size_t kMaxLogMessage = 16u << 10;

// `text` as a record carries it: escape_control(text), cut to at most kMaxLogMessage bytes
// before an escape or a UTF-8 sequence that would pass them (never inside one), followed by
// " … (N bytes more)" with N the bytes of `text` left out. Text that needs neither is returned as
// it is; otherwise the result is in `storage`.
std::string_view written_message(std::string_view text, std::string& storage);

// `text` cut before it goes into a record's message of at most `room` bytes as written (a part
// of a longer message: the page's text after "[Frontend] "), so that the record says how much
// of `text` itself was left out: `text` as it is when its written form fits `room`; else its
// start, whole characters (and escapes) whose written form fits `room` with the note after it,
// followed by " … (N bytes more)", N the bytes of `text` left out. Reads only the start it keeps.
std::string cut_for_record(std::string_view text, size_t room);

// Levels per target prefix. The most specific rule whose prefix is the target itself or a
// module above it ("a::b" covers "a::b" and "a::b::c", not "a::bc") decides; otherwise the
// default level.
class Filter {
 public:
  explicit Filter(Level default_level = Level::Info) : default_(default_level) {}
  Filter& set(std::string prefix, Level level);
  Level level_for(std::string_view target) const;
  // The most verbose level any target can pass.
  Level max_level() const;

 private:
  Level default_;
  std::vector<std::pair<std::string, Level>> rules_;
};

class Output {
 public:
  virtual ~Output() = default;
  // `line` is format_line(record). An output that fails loses the record for itself only.
  virtual void write(const Record& record, const std::string& line) = 0;
};

// Writes `text` and a line end to a descriptor without ever waiting on it: a pipe, FIFO or
// terminal is written through a private non-blocking open of it (so the descriptor's shared
// open file, which other processes may hold, keeps its blocking mode), a socket with a
// non-blocking send; a regular file as it is. A line that does not fit now is lost (a line
// cut short is ended before the next one). Answers whether the whole line went out.
class LineWriter {
 public:
  explicit LineWriter(int fd);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  bool write_line(std::string_view text);
  uint64_t lost() const { return lost_.load(); }

 private:
  std::mutex mutex_;
  int fd_;
  int own_fd_ = -1;
  bool socket_ = false;
  bool wait_check_ = false;  // no private open could be made: check with poll before writing
  bool cut_ = false;         // the last line went out only in part
  std::atomic<uint64_t> lost_{0};
};

// The process's standard output as a LineWriter.
LineWriter& standard_output();

// Standard output, one line per record, never waiting on a full or closed reader.
class StdoutOutput final : public Output {
 public:
  void write(const Record& record, const std::string& line) override;
};

// A file opened for appending (created when missing, mode 0600, never through a link). Before
// a record is written to a file that already holds data, if the file's size plus the record
// would pass `max_bytes`, the file is deleted and started afresh with that record. Several
// processes may write the same file: each write holds an advisory lock on the folder and
// first reopens the file when the name no longer leads to the open one (another process
// rotated it). The last `owned_dirs` folders of the path are the program's own (see
// core/private_file.h): created when missing and never followed or written into when they are
// links or another user's.
class FileOutput final : public Output {
 public:
  FileOutput(std::string path, uint64_t max_bytes, int owned_dirs = 0);
  ~FileOutput() override;
  void write(const Record& record, const std::string& line) override;
  const std::string& path() const { return path_; }

 private:
  bool open_locked();
  void close_locked();

  std::mutex mutex_;
  std::string path_;
  std::string dir_;
  std::string name_;
  uint64_t max_bytes_;
  int owned_dirs_;
  int dir_fd_ = -1;
  int fd_ = -1;
};

// Hands each record to a function (the page output queues it on the async runtime).
class CallbackOutput final : public Output {
 public:
  using Fn = std::function<void(const Record&, const std::string& line)>;
  explicit CallbackOutput(Fn fn) : fn_(std::move(fn)) {}
  void write(const Record& record, const std::string& line) override { fn_(record, line); }

 private:
  Fn fn_;
};

class Logger {
 public:
  Logger();
  // Replaces the filter, the outputs and the clock for time stamps (null: the system clock).
  void configure(Filter filter, std::vector<std::unique_ptr<Output>> outputs,
                 Clock* clock = nullptr);
  // Drops every output: records go nowhere.
  void reset();

  bool enabled(std::string_view target, Level level) const noexcept {
    if (static_cast<uint8_t>(level) > max_.load(std::memory_order_relaxed)) return false;
    return enabled_slow(target, level);
  }
  void write(Level level, std::string_view target, std::string_view file, uint32_t line,
             std::string_view message);

  // The logger the macros write to.
  static Logger& global();

 private:
  bool enabled_slow(std::string_view target, Level level) const noexcept;

  mutable std::shared_mutex mutex_;
  Filter filter_;
  std::vector<std::unique_ptr<Output>> outputs_;
  Clock* clock_ = nullptr;
  std::atomic<uint8_t> max_{0};
};

}  // namespace vedur::core::log

#define VEDUR_LOG(level, target, ...)                                                    \
  do {                                                                                   \
    auto& vedur_logger_ = ::vedur::core::log::Logger::global();                          \
    if (vedur_logger_.enabled((target), (level))) {                                      \
      vedur_logger_.write((level), (target), __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
    }                                                                                    \
  } while (0)

#define LOG_ERROR(target, ...) VEDUR_LOG(::vedur::core::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) VEDUR_LOG(::vedur::core::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) VEDUR_LOG(::vedur::core::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) VEDUR_LOG(::vedur::core::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) VEDUR_LOG(::vedur::core::log::Level::Trace, target, __VA_ARGS__)
