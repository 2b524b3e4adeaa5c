#include "os/shell/headless/control_server.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/log.h"
#include "os/kernel/kernel.h"
#include "os/shell/headless/line_turns.h"
#include "os/sim/fault_plan.h"

namespace vedur::os::shell::headless {

namespace {

using Clock = std::chrono::steady_clock;

// An answer this short may still be queued when the total output budget is spent, so a call is
// always answered (a refusal among them); only a longer line makes room (ServerState::make_room).
constexpr size_t kShortLine = 4096;
// Bytes read from one connection per round, so one busy client does not starve the others.
constexpr size_t kReadPerRound = 1u << 20;
// Bytes one read of a connection takes at most.
constexpr size_t kReadChunk = 64u << 10;
// How long reading a connection waits when there was no memory for its bytes.
constexpr std::chrono::milliseconds kReadRetry{50};
// Freeing at least this much hands the memory back to the system at once.
constexpr size_t kTrimAfter = 1u << 20;
// The most one send() writes. A Unix socket gives back the room of what it holds a send at a
// time, once its client has read the whole of it: a client taking a little now and then is
// seen to take something at least every this many bytes.
constexpr size_t kSendStep = 16u << 10;
// How often the IO thread looks again whether a client has taken an answer, while what is
// queued behind it waits for that.
constexpr int kTakenPollMs = 20;
// Lines one send() takes at most (together at most kSendStep bytes).
constexpr size_t kSendLines = 64;
// What a client may fall short of the least pace at the exit (WindDown) is four such sends.
static_assert(kPaceSlack == 4 * kSendStep);

constexpr const char* kControlLogTarget = "app_lib::os::shell::control";

void give_back(size_t freed) {
  if (freed >= kTrimAfter) ::malloc_trim(0);
}

// What the socket holds unread, in its own units; 0 (everything handed over) when it cannot tell.
uint64_t socket_unsent(int fd) {
  int unsent = 0;
  if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent < 0) return 0;
  return static_cast<uint64_t>(unsent);
}


}  // namespace

// Whether `t` is a number as JSON writes one, whatever its size: a number beyond what the parser
// holds (1e400) is still echoed as the client wrote it.
static bool is_json_number(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

std::optional<std::string> leading_id(std::string_view s) {
  size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
  };
  auto take = [&](std::string_view word) {
    ws();
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  if (!take("{") || !take("\"id\"") || !take(":")) return std::nullopt;
  ws();
  size_t start = i;
  if (i < s.size() && s[i] == '"') {
    ++i;
    while (i < s.size() && i - start < 256 && s[i] != '"' && s[i] != '\\' &&
           static_cast<unsigned char>(s[i]) >= 0x20) {
      ++i;
    }
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    ++i;
    // Echoed as it came, so only a text the parser takes: valid UTF-8 (every line written is).
    if (!nlohmann::json::accept(s.substr(start, i - start))) return std::nullopt;
  } else {
    while (i < s.size() && i - start < 255 &&
           (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == '+' ||
            s[i] == '.' || s[i] == 'e' || s[i] == 'E')) {
      ++i;
    }
    if (i == start || !is_json_number(s.substr(start, i - start))) return std::nullopt;
  }
  size_t end = i;
  ws();
  if (i >= s.size() || (s[i] != ',' && s[i] != '}')) return std::nullopt;
  return std::string(s.substr(start, end - start));
}

std::string refusal_line(std::string_view line_start, std::string_view text) {
  std::string escaped = dump_json(nlohmann::json(std::string(text)));
  if (auto id = leading_id(line_start)) {
    return "{\"type\":\"reject\",\"id\":" + *id + ",\"error\":" + escaped + "}";
  }
  return "{\"type\":\"error\",\"error\":" + escaped + "}";
}

namespace detail {

// What a connection shares with the server: the IO thread's wake-up and the output budget.
struct ServerShared {
  int wake_fd = -1;
  ControlLimits limits;
  core::Clock* clock = nullptr;  // null: the machine's
  std::atomic<size_t> output_total{0};
  std::atomic<uint64_t> idle_drops{0};
  std::atomic<uint64_t> slow_drops{0};
  std::atomic<uint64_t> output_drops{0};
  // Makes room in the output of all connections for a line of the given bytes, where clients
  // hold their share of it without taking it (ServerState::make_room); set by the server.
  std::function<void(uint64_t)> make_room;
  // Winding down (the exit has begun): what is queued is written as the sockets take it, without
  // waiting for the clients to take their answers first, and the handlers give up the long lines
  // they are at. The output must be written by `written_by` (set before the flag is raised).
  std::atomic<bool> winding_down{false};
  core::Instant written_by{};

  // The rules a client is judged by.
  ClientRules client_rules() const { return ClientRules{limits.idle, limits.min_rate, limits.rate_window}; }

  core::Instant now() const { return (clock ? *clock : os::kernel::clock()).now(); }

  ServerShared() : wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~ServerShared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void wake() const {
    uint64_t one = 1;
    ssize_t r = ::write(wake_fd, &one, sizeof one);
    (void)r;
  }
  void drain() const {
    uint64_t v;
    while (::read(wake_fd, &v, sizeof v) > 0) {
    }
  }
};

struct PendingLine {
  std::shared_ptr<Connection> conn;
  LineText line;
  std::shared_ptr<void> hold;
};

// Everything the two threads use; they hold it by shared ownership.
struct ServerState : std::enable_shared_from_this<ServerState> {
  std::shared_ptr<ServerShared> shared = std::make_shared<ServerShared>();
  std::string path;
  int listen_fd = -1;
  core::StopFlag stop = core::make_stop_flag();

  // The owner's handlers; let go when the server stops. Each call runs on a copy taken under
  // handlers_mutex and is counted at work until it returns, so the server's stop knows what it
  // waits for (and for how long it waited).
  std::mutex handlers_mutex;
  std::condition_variable handlers_idle;
  ControlServer::LineHandler on_line;
  ControlServer::ConnectHandler on_connect;
  bool handlers_gone = false;
  struct AtWork {
    const char* what;  // the thread's work: a line, or a greeting
    uint64_t connection = 0;
    size_t bytes = 0;
    core::Instant since{};
  };
  std::map<uint64_t, AtWork> at_work;  // by ticket
  uint64_t next_ticket = 0;

  std::mutex conns_mutex;
  std::vector<std::shared_ptr<Connection>> conns;
  uint64_t next_id = 1;

  // Complete lines waiting for a handler thread, each connection's in the order read: short
  // ones on one lane, long ones (limits().bulk_line and up) on another, so short lines are never
  // stuck behind a long one being parsed and decoded. On each lane the connections take turns.
  std::mutex lines_mutex;
  std::condition_variable lines_cv;
  LineTurns<PendingLine> lines;
  LineTurns<PendingLine> bulk_lines;
  // Winding down (ControlServer::finish_lines, wait_written), under lines_mutex: lines being
  // handled now; whether reading has ended, once the IO thread has read what the clients had
  // sent; and the waiters' wake-up, rung as lines are handled and after each round of the IO
  // thread (what it wrote, the connections it closed).
  size_t handling = 0;
  bool reading_ended = false;
  // The server stops: the line threads end (once the line each is at is handled).
  bool lines_end = false;
  // The exit has answered the lines read and not handled (ControlServer::answer_waiting_lines): a
  // line read whole after that is answered so at once.
  std::function<std::string(std::string_view)> late_answer;
  std::condition_variable settled_cv;
  std::atomic<bool> end_reading{false};
  // IO thread: the last reading at the exit is under way or done (read_last).
  bool reads_ending = false;
  std::atomic<size_t> pending_total{0};
  std::atomic<size_t> partial_total{0};

  // A connection's share of the received lines' budget (ControlLimits::max_pending_lines): the
  // budget less room for one longest line and one read. A connection holding that much or more
  // is not read (a connection holding nothing always is), so one read more brings it to less
  // than the budget: however many lines it sends, and however long its handler holds them,
  // another connection's line is read.
  size_t pending_share() const {
    const size_t room = limits().max_line + kReadChunk;
    return limits().max_pending_lines > room ? limits().max_pending_lines - room : 0;
  }
  bool over_pending_share(size_t pending) const { return pending > 0 && pending >= pending_share(); }
  // IO thread: whether `c` may be read now as far as the received lines' budget goes. A
  // connection holding no line not yet handled is read up to a short line (under bulk_line) even
  // when the budget is full: however many clients fill it, each other client's next short line
  // is read (the budget is passed by at most one such line and one read per connection).
  bool may_read_lines(const Connection& c) const {
    const size_t own = c.pending_.load();
    if (own == 0 && c.in_.size() < limits().bulk_line) return true;
    return pending_total.load() < limits().max_pending_lines && !over_pending_share(own);
  }
  // A connection's share of the partly received lines' budget (ControlLimits::max_partial_lines):
  // the budget less one longest line. Where a read would take the partly received lines past the
  // budget, the line refused is the reader's when it holds more than its share, else the longest
  // of the other connections' lines over their share (so one connection's partly received line
  // never gets another's refused that is within its share).
  size_t partial_share() const {
    return limits().max_partial_lines > limits().max_line ? limits().max_partial_lines - limits().max_line : 0;
  }

  std::atomic<uint64_t> accept_calls{0};
  std::atomic<uint64_t> scanned_bytes{0};
  std::atomic<uint64_t> rounds{0};

  ~ServerState() {
    if (listen_fd >= 0) ::close(listen_fd);
  }

  const ControlLimits& limits() const { return shared->limits; }

  void io_loop();
  // A thread of the lane `turns`: handles the lines of the connection whose turn it is.
  void line_loop(LineTurns<PendingLine>& turns);
  // With handlers_mutex held: a ticket for a handler's call now at work.
  uint64_t begin_work_locked(const char* what, uint64_t connection, size_t bytes);
  // The handler's call of `ticket` has returned.
  void end_work(uint64_t ticket);
  // The hold of a line of `size` bytes of `conn`: they leave the received-lines budget, and
  // its share of it, when it goes.
  LineHold line_hold(std::shared_ptr<Connection> conn, size_t size);
  // The bytes of a line of `conn` read and not handled leave the received-lines budget; the IO
  // thread is woken where that lets reading go on.
  void lines_done(Connection& conn, size_t size);
  // IO thread: a read of `c` that grew its partly received line by `grew` bytes would pass the
  // budget of those, and its line is within its share: the longest lines of the other
  // connections that are over their share are refused until the read fits.
  void refuse_over_share(Connection& c, size_t grew);
  // False when accepting hit a resource limit (the caller backs off).
  bool accept_all();
  // False when the connection failed.
  bool read_from(Connection& c);
  // Makes room in c.in_ for `chunk` more bytes; false when memory is short (reading c then
  // waits a while).
  bool make_room(Connection& c, size_t chunk);
  void take_lines(Connection& c, size_t from);
  // IO thread: hands over the lines that waited while their connection was owed in full, where
  // it no longer is.
  void hand_over_waiting_lines();
  // IO thread: hands over the whole lines waiting in c.in_ (a connection dropped for want of
  // memory to do it).
  void hand_over(Connection& c);
  // Hands a whole line over, its line feed left out.
  void push_line(Connection& c, LineText line);
  void refuse_line(Connection& c, std::string_view text);
  // The refusal of a line past the budget of partly received lines.
  std::string partial_refusal() const {
    return fmt::format("the control socket is receiving {} bytes of lines already; send this line again later",
                       limits().max_partial_lines);
  }
  // IO thread: reads once more what every client has sent by now, and then no more.
  void read_last();
  // Winding down: cuts what every connection has queued down to what the exit must write and
  // what its budget takes whole (Connection::wind_down_locked).
  void wind_down();
  void ring_settled();
  // The output of all connections is full and a line of `need` bytes is asked: drops the clients
  // that hold their share of it without taking it (ClientPace::holds_output), the one holding
  // the most first, until the line fits (or none is left). Takes the connections' locks: never
  // called with one held.
  void make_room(uint64_t need);
  // Marks closed the connections quiet for the idle limit (an answer waits and the client takes
  // nothing, or a begun line gets nothing more) and those taking a held answer too slowly; and
  // writes what waited for a client to take its answer, once it has.
  void drop_idle();
  // Closes connections that are finished; answers the bytes freed.
  size_t sweep();
  void close_all();
};

}  // namespace detail

using detail::ServerShared;
using detail::ServerState;

// --- connection ----------------------------------------------------------------------------

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
  shared_->output_total.fetch_sub(out_bytes_);
}

bool Connection::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

const std::atomic<bool>& Connection::winding_down() const { return shared_->winding_down; }

std::deque<std::string> Connection::close_locked() {
  closed_ = true;
  out_holds_.clear();
  out_at_exit_.clear();
  shared_->output_total.fetch_sub(out_bytes_);
  out_bytes_ = 0;
  out_offset_ = 0;
  return std::exchange(out_, {});
}

uint64_t Connection::flush_limit_locked() const {
  if (!pace_.answer_waits() || shared_->winding_down.load()) return queued_bytes_;
  return std::max(pace_.answers_end(), written_bytes_);
}

bool Connection::reads_after_close_locked() const { return closed_ && hung_up_ && !eof_ && fd_ >= 0; }

bool Connection::owed_in_full() const {
  const size_t most = shared_->limits.max_owed;
  return most != 0 && static_cast<size_t>(std::max(holds_.load(), 0)) >= most;
}

bool Connection::held_back_locked() const {
  return !closed_ && written_bytes_ < queued_bytes_ && written_bytes_ >= flush_limit_locked();
}

void Connection::look_locked(core::Instant now) {
  if (fd_ < 0 || closed_ || !pace_.wants_look()) return;
  pace_.looked(now, socket_unsent(fd_));
}

void Connection::flush_locked() {
  // What the client took since the last look is seen before anything more goes in (the
  // socket's figure would mix the two), and so is an answer taken while only it is in there,
  // before what follows it is held back.
  const core::Instant now = shared_->now();
  look_locked(now);
  const uint64_t limit = flush_limit_locked();
  const uint64_t before = written_bytes_;
  bool full = false;
  while (!out_.empty() && fd_ >= 0 && !closed_ && written_bytes_ < limit) {
    // Short lines go into the socket several in one send, as a long one does: the socket then
    // holds as many bytes of them (it counts its memory per send).
    const uint64_t most = std::min<uint64_t>(kSendStep, limit - written_bytes_);
    iovec parts[kSendLines];
    size_t count = 0;
    uint64_t want = 0;
    for (size_t i = 0, from = out_offset_; i < out_.size() && count < kSendLines && want < most; ++i, from = 0) {
      const size_t part = static_cast<size_t>(std::min<uint64_t>(out_[i].size() - from, most - want));
      parts[count++] = iovec{const_cast<char*>(out_[i].data() + from), part};
      want += part;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        closed_ = true;
        hung_up_ = errno == EPIPE || errno == ECONNRESET;
      } else {
        full = true;
      }
      break;
    }
    out_bytes_ -= static_cast<size_t>(n);
    written_bytes_ += static_cast<uint64_t>(n);
    shared_->output_total.fetch_sub(static_cast<size_t>(n));
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      const size_t in_front = out_.front().size() - out_offset_;
      if (left < in_front) {
        out_offset_ += left;
        break;
      }
      left -= in_front;
      out_.pop_front();
      out_at_exit_.pop_front();
      out_offset_ = 0;
    }
  }
  release_written_holds_locked();
  if (fd_ < 0 || closed_) return;
  pace_.wrote(now, written_bytes_, written_bytes_ > before ? socket_unsent(fd_) : 0, full);
}

std::string Connection::drop_locked(const ClientDrop& drop) {
  if (out_offset_ == 0 && fd_ >= 0) {
    // Sent now or never: a line this short goes into the socket whole or not at all.
    const std::string line = "{\"type\":\"error\",\"error\":" + dump_json(nlohmann::json(drop.client_text())) + "}\n";
    ssize_t n = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;
  }
  std::string note = drop.log_text(id_, out_bytes_, out_.size());
  closed_ = true;  // the sweep closes it and frees what was queued for it
  return note;
}

void Connection::release_written_holds_locked() {
  while (!out_holds_.empty() && out_holds_.front().first <= written_bytes_) out_holds_.pop_front();
}

uint64_t Connection::socket_held_locked() const {
  if (fd_ < 0 || closed_) return 0;
  const uint64_t unseen = pace_.not_seen_taken();
  return unseen == 0 ? 0 : std::min(unseen, socket_unsent(fd_));
}

ClientHeld Connection::held_at_exit_locked() const { return ClientHeld{socket_held_locked(), reserved_.load()}; }

WindDown& Connection::wind_down_state_locked() {
  if (!wind_down_) {
    wind_down_.emplace(shared_->limits.min_rate, shared_->written_by, written_bytes_, socket_held_locked());
    pace_.mark_exit(shared_->now());
  }
  return *wind_down_;
}

bool Connection::fits_at_exit_locked(uint64_t bytes) {
  return wind_down_state_locked().takes_whole(shared_->now(), held_at_exit_locked(), out_bytes_, bytes);
}

std::deque<std::string> Connection::wind_down_locked() {
  std::deque<std::string> taken_out;
  if (closed_) return taken_out;
  WindDown& wind_down = wind_down_state_locked();
  // The line begun goes on; the others are cut down as the exit's rules say.
  const size_t first = out_offset_ > 0 ? 1 : 0;
  std::vector<QueuedLine> lines;
  lines.reserve(out_.size() - first);
  for (size_t i = first; i < out_.size(); ++i) {
    const LineAtExit& at = out_at_exit_[i];
    lines.push_back(QueuedLine{.bytes = out_[i].size(),
                               .short_bytes = at.stand_in.empty() ? 0 : at.stand_in.size() + 1,
                               .left_out = at.left_out});
  }
  const uint64_t begun_rest = first ? out_.front().size() - out_offset_ : 0;
  const std::vector<LineFate> fates = wind_down.cut(shared_->now(), held_at_exit_locked(), begun_rest, lines);
  std::deque<std::string> out;
  std::deque<LineAtExit> at_exit;
  std::deque<std::pair<uint64_t, std::shared_ptr<void>>> holds;
  // Where each line begins in the bytes queued, before and after the lines left out or replaced.
  uint64_t from = written_bytes_ - out_offset_;
  uint64_t to = from;
  uint64_t answers_end = pace_.answers_end();
  auto hold = out_holds_.begin();
  for (size_t i = 0; i < out_.size(); ++i) {
    std::string& line = out_[i];
    LineAtExit& at = out_at_exit_[i];
    const uint64_t end = from + line.size();
    const LineFate fate = i < first ? LineFate::Whole : fates[i - first];
    uint64_t placed = 0;  // the bytes it takes now
    if (fate == LineFate::Whole) {
      placed = line.size();
      out.push_back(std::move(line));
      at_exit.push_back(std::move(at));
    } else {
      taken_out.push_back(std::move(line));
      if (fate == LineFate::Short) {
        out.push_back(std::move(at.stand_in) + '\n');
        at_exit.push_back(LineAtExit{});
        placed = out.back().size();
      }
    }
    const uint64_t new_end = to + placed;
    // A line's holds end with it: they stay with a line written as it is, and go with it else.
    for (; hold != out_holds_.end() && hold->first <= end; ++hold) {
      if (fate == LineFate::Whole) holds.emplace_back(hold->first - end + new_end, std::move(hold->second));
    }
    if (answers_end > from && answers_end <= end) answers_end = new_end;
    from = end;
    to = new_end;
  }
  shared_->output_total.fetch_sub(out_bytes_);
  out_bytes_ = static_cast<size_t>(to - written_bytes_);
  shared_->output_total.fetch_add(out_bytes_);
  queued_bytes_ = to;
  out_ = std::move(out);
  out_at_exit_ = std::move(at_exit);
  out_holds_ = std::move(holds);
  // The pace goes on with what is left: the answers to their new end, and the minimum pace
  // only while a line kept whole with its hold is still to be written.
  pace_.requeued(answers_end, out_holds_.empty() ? written_bytes_ : out_holds_.back().first);
  return taken_out;
}

std::string Connection::unwritten_at_exit_locked(core::Instant now) {
  return wind_down_state_locked().unwritten(pace_.behind(), pace_.behind_since_exit(now), written_bytes_);
}

Status Connection::queue_locked(std::string&& line, Queued as, Unlocked& after) {
  if (closed_) return Err("control connection is closed");
  if (as.at_exit.left_out && shared_->winding_down.load()) return Ok();
  const ControlLimits& limits = shared_->limits;
  size_t size = line.size() + 1;
  if (size > limits.max_output) {
    return Errf("an answer of {} bytes is larger than a control connection carries ({} bytes)",
                size, limits.max_output);
  }
  bool over_total = shared_->output_total.load() + size > limits.max_output_total;
  // A client that holds its share of a full output without taking it, and asks for more, is
  // dropped as make_room drops one: told why, logged and counted.
  std::optional<ClientDrop> holding;
  if (over_total && out_bytes_ > 0) holding = pace_.holds_output(shared_->now());
  if (out_bytes_ + size > limits.max_output || holding) {
    if (holding) {
      after.dropped = drop_locked(*holding);
      shared_->output_drops.fetch_add(1);
    }
    after.freed = close_locked();  // a client this far behind what it asked for is dropped
    after.wake = true;
    return Err("control connection dropped: its client does not read");
  }
  // The output is full of what clients that take it are still taking: a long line waits for
  // none of them, and is refused, and so is a channel message or an event (a short answer, a
  // refusal among them, still goes: its call is owed one).
  if (over_total && (size > kShortLine || as.at_exit.left_out)) {
    return Errf("the control socket's output is full ({} bytes unsent)", limits.max_output_total);
  }
  line.push_back('\n');
  out_bytes_ += size;
  queued_bytes_ += size;
  shared_->output_total.fetch_add(size);
  out_.push_back(std::move(line));
  out_at_exit_.push_back(std::move(as.at_exit));
  const core::Instant now = shared_->now();
  // Whether an answer was waiting before this one is known from a fresh look.
  if (as.answer) look_locked(now);
  pace_.queued(now, queued_bytes_, as.answer, as.held);
  flush_locked();
  after.wake = !out_.empty() || closed_;
  return Ok();
}

void Connection::let_go(Unlocked& after) {
  if (after.wake) shared_->wake();
  // Logged without the lock: the log may go to the clients as events.
  if (!after.dropped.empty()) LOG_WARN(kControlLogTarget, "[ControlSocket] {}", after.dropped);
}

void Connection::room_for(size_t size) {
  if (size <= kShortLine || !shared_->make_room) return;
  if (shared_->output_total.load() + size > shared_->limits.max_output_total) shared_->make_room(size);
}

Status Connection::send_line(std::string line, std::shared_ptr<void> hold, std::string exit_stand_in) {
  room_for(line.size() + 1);
  Unlocked after;
  Status st;
  {
    std::lock_guard lock(mutex_);
    if (!exit_stand_in.empty() && shared_->winding_down.load() && !fits_at_exit_locked(line.size() + 1)) {
      // The exit has begun and the budget does not take this one whole: the short line goes
      // instead, and the long one and what it kept are let go now.
      after.freed.push_back(std::exchange(line, std::move(exit_stand_in)));
      exit_stand_in.clear();
      hold.reset();
    }
    // A hold is often a null pointer with a deleter: what counts is that it owns something.
    const bool held = hold.use_count() > 0;
    st = queue_locked(std::move(line), {.answer = true, .held = held, .at_exit = {.stand_in = std::move(exit_stand_in)}},
                      after);
    if (st && held) {
      out_holds_.emplace_back(queued_bytes_, std::move(hold));
      release_written_holds_locked();  // the line may be out already
    }
  }
  let_go(after);
  return st;
}

void Connection::send_event(std::string_view line) {
  Unlocked after;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || shared_->winding_down.load()) return;  // no call waits for it
    const ControlLimits& limits = shared_->limits;
    if (out_bytes_ > limits.event_backlog ||
        shared_->output_total.load() + line.size() + 1 > limits.max_output_total) {
      ++skipped_events_;
      return;
    }
    bool goes = true;
    if (skipped_events_ > 0) {
      auto notice = fmt::format("{{\"type\":\"dropped\",\"events\":{}}}", skipped_events_);
      skipped_events_ = 0;
      goes = queue_locked(std::move(notice), {.at_exit = {.left_out = true}}, after).has_value();
    }
    // No call waits for an event: one the exit finds unwritten is left out.
    if (goes) (void)queue_locked(std::string(line), {.at_exit = {.left_out = true}}, after);
  }
  let_go(after);
}

namespace {

std::string channel_line(uint32_t channel_id, const ChannelMessage& message) {
  std::string line = fmt::format("{{\"type\":\"channel\",\"channel\":{},", channel_id);
  if (const auto* bytes = std::get_if<Bytes>(&message)) {
    line += "\"bytes\":\"" + core::base64_encode(std::span<const uint8_t>(*bytes)) + "\"}";
  } else {
    line += "\"value\":" + dump_json(std::get<nlohmann::json>(message)) + "}";
  }
  return line;
}

}  // namespace

Status Connection::send(uint32_t channel_id, ChannelMessage message) {
  std::string line = channel_line(channel_id, message);
  room_for(line.size() + 1);
  Unlocked after;
  Status st;
  {
    std::lock_guard lock(mutex_);
    // Owed to the client like an answer, but no call waits for it: the exit leaves it out.
    st = queue_locked(std::move(line), {.answer = true, .at_exit = {.left_out = true}}, after);
  }
  let_go(after);
  return st;
}

Status Connection::send_for_page(uint64_t generation, uint32_t channel_id, ChannelMessage message) {
  std::string line = channel_line(channel_id, message);
  room_for(line.size() + 1);
  Unlocked after;
  Status st;
  {
    std::lock_guard lock(mutex_);
    if (generation != page_generation_) return Errf("channel {}: its page has gone", channel_id);
    // Owed to the client like an answer, but no call waits for it: the exit leaves it out.
    st = queue_locked(std::move(line), {.answer = true, .at_exit = {.left_out = true}}, after);
  }
  let_go(after);
  return st;
}

// The channels of one declared page of a connection.
class PageChannels final : public ChannelSink {
 public:
  PageChannels(std::weak_ptr<Connection> connection, uint64_t generation)
      : connection_(std::move(connection)), generation_(generation) {}
  Status send(uint32_t channel_id, ChannelMessage message) override {
    auto c = connection_.lock();
    if (!c) return Errf("channel {} is closed", channel_id);
    return c->send_for_page(generation_, channel_id, std::move(message));
  }

 private:
  std::weak_ptr<Connection> connection_;
  uint64_t generation_;
};

std::shared_ptr<void> Connection::hold(uint64_t at_exit) {
  holds_.fetch_add(1);
  reserved_.fetch_add(at_exit);
  auto self = shared_from_this();
  return std::shared_ptr<void>(nullptr, [self, at_exit](void*) {
    self->reserved_.fetch_sub(at_exit);
    // The last one goes (a half-closed connection may close), or one goes of as many as may be
    // owed (reading it goes on).
    const int before = self->holds_.fetch_sub(1);
    if (before == 1 || static_cast<size_t>(before) == self->shared_->limits.max_owed) self->shared_->wake();
  });
}

// --- server threads ------------------------------------------------------------------------

bool ServerState::accept_all() {
  for (;;) {
    accept_calls.fetch_add(1);
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: the caller stops listening for a while instead of
      // being woken again at once by the same waiting connection.
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      ::close(fd);  // only the same user may drive the program
      continue;
    }
    size_t open = 0;
    {
      std::lock_guard lock(conns_mutex);
      open = conns.size();
    }
    if (open >= limits().max_connections) {
      std::string line = fmt::format(
          "{{\"type\":\"error\",\"error\":\"too many control connections (at most {}); "
          "closing this one\"}}\n",
          limits().max_connections);
      ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)n;
      ::close(fd);
      continue;
    }
    const core::Instant now = shared->now();
    std::shared_ptr<Connection> c(new Connection(fd, next_id++, shared, shared->client_rules(), now));
    c->last_input_ = now;
    ControlServer::ConnectHandler greet;
    uint64_t ticket = 0;
    {
      std::lock_guard h(handlers_mutex);
      if (!handlers_gone && on_connect) {
        greet = on_connect;
        ticket = begin_work_locked("a greeting", c->id(), 0);
      }
    }
    try {
      // The greeting and joining the broadcast list are one step under the list's lock: no
      // broadcast comes before the greeting, and none made once a client has read it misses it.
      std::lock_guard lock(conns_mutex);
      if (greet) greet(c);
      conns.push_back(std::move(c));
    } catch (const std::exception&) {
      // The connection is dropped (its descriptor closes with it); the server goes on.
    }
    greet = nullptr;
    if (ticket != 0) end_work(ticket);
  }
}

void ServerState::hand_over_waiting_lines() {
  std::vector<std::shared_ptr<Connection>> ready;
  {
    std::lock_guard lock(conns_mutex);
    for (auto& c : conns) {
      if (!c->lines_waiting_ || c->owed_in_full()) continue;
      std::lock_guard cl(c->mutex_);
      if (!c->closed_ || c->reads_after_close_locked()) ready.push_back(c);
    }
  }
  for (auto& c : ready) hand_over(*c);
}

void ServerState::hand_over(Connection& c) {
  const size_t before = c.in_.size();
  try {
    take_lines(c, 0);
  } catch (const std::exception&) {
    // Out of memory handing its lines over: it is dropped, not the server.
    std::lock_guard cl(c.mutex_);
    c.closed_ = true;
    c.eof_ = true;
  }
  partial_total.fetch_sub(before - std::min(before, c.in_.size()));
}

void ServerState::refuse_line(Connection& c, std::string_view text) {
  (void)c.send_line(refusal_line(c.in_.view().substr(0, 512), text));
  size_t freed = c.in_.capacity();
  c.in_.release();
  c.scanned_ = 0;
  c.discarding_ = true;
  give_back(freed);
}

void ServerState::push_line(Connection& c, LineText line) {
  // The carriage return before the line feed is left out.
  if (!line.empty() && line.view().back() == '\r') line.shorten(line.size() - 1);
  if (line.empty()) return;
  line.trim();
  const size_t size = line.size();
  std::function<std::string(std::string_view)> answer;
  {
    std::lock_guard lock(lines_mutex);
    answer = late_answer;
    if (!answer) {
      pending_total.fetch_add(size);
      c.pending_.fetch_add(size);
      PendingLine item{c.shared_from_this(), std::move(line), c.hold(answer_room(size))};
      (size >= limits().bulk_line ? bulk_lines : lines).push(c.id(), std::move(item));
    }
  }
  if (!answer) {
    lines_cv.notify_all();
    return;
  }
  // The exit has answered the lines read before: this one, read whole only now, is answered so.
  (void)c.send_line(answer(line.view()));
}

// Hands over every complete line in c.in_, searching from `from` (what was searched before is
// not searched again), and keeps the incomplete rest. A line at the start of the buffer takes the
// buffer with it, what follows it copied into a buffer of its own (it came with the line's last
// bytes, in the same read: a line is never copied, whatever its length).
void ServerState::take_lines(Connection& c, size_t from) {
  size_t start = 0;
  size_t pos = from;
  c.lines_waiting_ = false;
  for (;;) {
    const char* base = c.in_.data();
    const void* hit = pos < c.in_.size() ? std::memchr(base + pos, '\n', c.in_.size() - pos) : nullptr;
    if (!hit) break;
    size_t nl = static_cast<size_t>(static_cast<const char*>(hit) - base);
    scanned_bytes.fetch_add(nl + 1 - pos);
    if (!reads_ending && c.owed_in_full() && nl - start <= limits().max_line) {
      // This line and those after it wait until something owed to the connection goes.
      c.lines_waiting_ = true;
      pos = start;
      break;
    }
    if (nl - start > limits().max_line) {
      (void)c.send_line(refusal_line(c.in_.view().substr(start, std::min<size_t>(nl - start, 512)),
                                     fmt::format("line longer than {} bytes", limits().max_line)));
    } else if (start == 0 && nl >= c.in_.size() - nl - 1) {
      LineText rest(c.in_.view().substr(nl + 1));
      LineText line = std::move(c.in_);
      line.shorten(nl);
      c.in_ = std::move(rest);
      push_line(c, std::move(line));
      start = pos = 0;
      continue;
    } else {
      push_line(c, LineText(c.in_.view().substr(start, nl - start)));
    }
    start = pos = nl + 1;
  }
  if (!c.lines_waiting_) scanned_bytes.fetch_add(c.in_.size() - pos);
  if (start > 0) c.in_.drop_front(start);
  // Lines waiting are searched again from their start when they are handed over.
  c.scanned_ = c.lines_waiting_ ? 0 : c.in_.size();
}

bool ServerState::make_room(Connection& c, size_t chunk) {
  try {
    if (c.in_.capacity() - c.in_.size() < chunk) {
      // Doubling, but never past what a line may need before it is refused.
      size_t want = std::max(c.in_.size() + chunk, 2 * c.in_.capacity());
      const size_t most = std::max(limits().max_line, c.in_.size()) + chunk;
      c.in_.reserve(std::min(want, most), most);
    }
    return true;
  } catch (const std::bad_alloc&) {
    // No memory for this client's bytes now: they stay unread (its writes wait) and reading
    // is tried again shortly, as when the handlers are behind.
    c.read_retry_ = Clock::now() + kReadRetry;
    return false;
  }
}

bool ServerState::read_from(Connection& c) {
  size_t taken = 0;
  while (taken < kReadPerRound && may_read_lines(c) && !c.lines_waiting_ && !c.owed_in_full()) {
    if (!make_room(c, kReadChunk)) return true;
    // Read straight into the line's buffer.
    ssize_t n = ::recv(c.fd_, c.in_.spare(), kReadChunk, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    size_t before = c.in_.size();
    if (n == 0) {
      // The client has finished sending: what it sent last counts even without a line feed,
      // and the connection stays until its answers are out.
      c.eof_ = true;
      if (!c.discarding_ && !c.in_.empty()) push_line(c, std::move(c.in_));
      c.in_.release();
      c.scanned_ = 0;
      partial_total.fetch_sub(before);
      return true;
    }
    taken += static_cast<size_t>(n);
    c.last_input_ = shared->now();
    c.in_.grew(static_cast<size_t>(n));
    if (c.discarding_) {
      // Skipping the rest of a refused line (nothing else is held meanwhile).
      const void* nl = std::memchr(c.in_.data(), '\n', c.in_.size());
      if (!nl) {
        c.in_.shorten(0);
        continue;
      }
      c.discarding_ = false;
      c.in_.drop_front(static_cast<size_t>(static_cast<const char*>(nl) - c.in_.data()) + 1);
      c.scanned_ = 0;
      before = 0;
    }
    take_lines(c, c.scanned_);
    if (c.lines_waiting_) {
      // Whole lines wait in in_ (each within the line limit); what follows them is looked at
      // once they are handed over.
    } else if (c.in_.size() > limits().max_line) {
      refuse_line(c, fmt::format("line longer than {} bytes", limits().max_line));
    } else if (const size_t grew = c.in_.size() - std::min(before, c.in_.size());
               partial_total.load() + grew > limits().max_partial_lines) {
      if (c.in_.size() <= partial_share()) refuse_over_share(c, grew);
      if (partial_total.load() + grew > limits().max_partial_lines) refuse_line(c, partial_refusal());
    }
    size_t after = c.in_.size();
    if (after >= before) {
      partial_total.fetch_add(after - before);
    } else {
      partial_total.fetch_sub(before - after);
    }
  }
  return true;
}

void ServerState::refuse_over_share(Connection& c, size_t grew) {
  std::vector<std::shared_ptr<Connection>> over;
  {
    std::lock_guard lock(conns_mutex);
    for (auto& o : conns) {
      // A connection's in_ is the IO thread's: read here without its lock.
      if (o.get() != &c && !o->lines_waiting_ && o->in_.size() > partial_share()) over.push_back(o);
    }
  }
  std::sort(over.begin(), over.end(), [](const auto& a, const auto& b) { return a->in_.size() > b->in_.size(); });
  for (auto& o : over) {
    if (partial_total.load() + grew <= limits().max_partial_lines) break;
    partial_total.fetch_sub(o->in_.size());
    refuse_line(*o, partial_refusal());
  }
}

void ServerState::drop_idle() {
  const core::Instant now = shared->now();
  // Logged once the locks are let go: the log may go to the clients as events.
  std::vector<std::string> notes;
  {
    std::lock_guard lock(conns_mutex);
    for (auto& conn : conns) {
      Connection& c = *conn;
      std::lock_guard cl(c.mutex_);
      if (c.closed_) continue;
      const bool held_back = c.held_back_locked();
      c.look_locked(now);
      if (held_back && !c.held_back_locked()) c.flush_locked();  // the answer in front was taken
      if (c.closed_) continue;
      // While reading it waits on us (this round took nothing from it), the client's quiet does
      // not count.
      if (c.read_waits_) c.last_input_ = now;
      std::optional<core::Instant> line_quiet_since;
      if (!c.eof_ && (!c.in_.empty() || c.discarding_)) line_quiet_since = c.last_input_;
      const std::optional<ClientDrop> drop = c.pace_.judge(now, line_quiet_since);
      if (!drop) continue;
      notes.push_back(c.drop_locked(*drop));
      (drop->rule == ClientDrop::Rule::Pace ? shared->slow_drops : shared->idle_drops).fetch_add(1);
    }
  }
  for (const auto& note : notes) LOG_WARN(kControlLogTarget, "[ControlSocket] {}", note);
}

void ServerState::make_room(uint64_t need) {
  const core::Instant now = shared->now();
  // Logged, and what was queued freed, once the locks are let go.
  std::vector<std::string> notes;
  std::vector<std::deque<std::string>> freed;
  {
    std::lock_guard lock(conns_mutex);
    struct Holder {
      std::shared_ptr<Connection> conn;
      size_t bytes;
      ClientDrop drop;
    };
    std::vector<Holder> holders;
    for (auto& conn : conns) {
      std::lock_guard cl(conn->mutex_);
      if (conn->closed_ || conn->out_bytes_ == 0) continue;
      conn->look_locked(now);
      if (auto drop = conn->pace_.holds_output(now)) holders.push_back({conn, conn->out_bytes_, *drop});
    }
    std::sort(holders.begin(), holders.end(), [](const Holder& a, const Holder& b) { return a.bytes > b.bytes; });
    for (Holder& h : holders) {
      if (shared->output_total.load() + need <= limits().max_output_total) break;
      std::lock_guard cl(h.conn->mutex_);
      if (h.conn->closed_) continue;
      notes.push_back(h.conn->drop_locked(h.drop));
      freed.push_back(h.conn->close_locked());
      shared->output_drops.fetch_add(1);
    }
  }
  if (notes.empty()) return;
  size_t bytes = 0;
  for (auto& out : freed) {
    for (auto& line : out) bytes += line.capacity();
  }
  freed.clear();
  give_back(bytes);
  shared->wake();  // the IO thread closes them
  for (const auto& note : notes) LOG_WARN(kControlLogTarget, "[ControlSocket] {}", note);
}

size_t ServerState::sweep() {
  size_t freed = 0;
  std::vector<std::shared_ptr<Connection>> gone;
  {
    std::lock_guard lock(conns_mutex);
    for (auto it = conns.begin(); it != conns.end();) {
      Connection& c = **it;
      std::deque<std::string> out;
      bool done = false;
      {
        std::lock_guard cl(c.mutex_);
        if (!c.closed_ && c.eof_ && c.out_.empty() && c.holds_.load() == 0) c.closed_ = true;
        if (c.closed_) {
          // What was queued for it goes now, even while what it sent is still being read.
          for (auto& s : c.out_) freed += s.capacity();
          out = c.close_locked();
        }
        done = c.closed_ && !c.reads_after_close_locked();
        if (done) {
          if (c.fd_ >= 0) ::close(c.fd_);
          c.fd_ = -1;
        }
      }
      if (!done) {
        ++it;
        continue;
      }
      freed += c.in_.capacity();
      partial_total.fetch_sub(c.in_.size());
      c.in_.release();
      gone.push_back(std::move(*it));
      it = conns.erase(it);
    }
  }
  return freed;
}

void ServerState::close_all() {
  shared->winding_down.store(true);
  std::lock_guard lock(conns_mutex);
  for (auto& c : conns) {
    std::lock_guard cl(c->mutex_);
    c->flush_locked();
    (void)c->close_locked();
    if (c->fd_ >= 0) ::close(c->fd_);
    c->fd_ = -1;
    partial_total.fetch_sub(c->in_.size());
    c->in_.release();
  }
  conns.clear();
}

void ServerState::io_loop() {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Connection>> polled;
  Clock::time_point accept_paused_until{};
  auto backoff = std::chrono::milliseconds(50);
  bool reads_ended = false;
  while (!core::stop_requested(stop)) {
    rounds.fetch_add(1);
    if (!reads_ended && end_reading.load()) {
      shared->winding_down.store(true);
      read_last();
      reads_ended = true;
    }
    // (read_last has handed over what waited at the exit.)
    if (!reads_ended) hand_over_waiting_lines();
    fds.clear();
    polled.clear();
    auto now = Clock::now();
    bool listening = !reads_ended && now >= accept_paused_until;
    bool reading = !reads_ended;
    fds.push_back({shared->wake_fd, POLLIN, 0});
    fds.push_back({listening ? listen_fd : -1, POLLIN, 0});
    std::optional<Clock::time_point> retry_at;
    bool look_again = false;
    {
      std::lock_guard lock(conns_mutex);
      for (auto& c : conns) {
        std::lock_guard cl(c->mutex_);
        const bool gone = c->closed_;
        if (gone && !c->reads_after_close_locked()) continue;
        short events = 0;
        bool waits = c->read_retry_ > now;
        if (waits) retry_at = std::min(retry_at.value_or(c->read_retry_), c->read_retry_);
        c->read_waits_ =
            c->eof_ || !reading || waits || c->lines_waiting_ || c->owed_in_full() || !may_read_lines(*c);
        if (!c->read_waits_) events |= POLLIN;
        if (!gone && !c->out_.empty() && !c->held_back_locked()) events |= POLLOUT;
        // What waits behind an answer goes out soon after the client has taken it.
        if (c->held_back_locked()) look_again = true;
        // A connection left out while reading pauses would wake the loop with its hang-up (one
        // that has hung up already is read again when reading goes on).
        bool watch = events != 0 || (c->eof_ && !gone);
        fds.push_back({watch ? c->fd_ : -1, events, 0});
        polled.push_back(c);
      }
    }
    int timeout = 200;
    auto wake_by = [&](Clock::time_point until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
      timeout = std::min(timeout, static_cast<int>(std::clamp<int64_t>(left.count() + 1, 1, 200)));
    };
    if (!listening) wake_by(accept_paused_until);
    if (retry_at) wake_by(*retry_at);
    if (look_again) timeout = std::min(timeout, kTakenPollMs);
    // A planned delay holds up each round, as a busy machine does: the server reads, writes and
    // looks at its clients that much less often.
    (void)os::sim::fault("ControlServer::poll");
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0) {
      if (errno != EINTR) ::usleep(50'000);
      continue;
    }
    if (fds[0].revents & POLLIN) shared->drain();
    if (listening && (fds[1].revents & POLLIN)) {
      if (accept_all()) {
        backoff = std::chrono::milliseconds(50);
      } else {
        accept_paused_until = Clock::now() + backoff;
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
      }
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      Connection& c = *polled[i];
      short rev = fds[i + 2].revents;
      if (rev == 0) continue;
      bool failed = false;
      if (rev & POLLIN) {
        try {
          failed = !read_from(c);
        } catch (const std::exception&) {
          failed = true;  // out of memory handing its lines over: it is dropped, not the server
        }
      }
      std::lock_guard cl(c.mutex_);
      // A hang-up means the client can no longer read: nothing owed can reach it. What it sent
      // before it went is still read (its end comes after it), and handled.
      if (rev & (POLLHUP | POLLERR)) {
        c.closed_ = true;
        c.hung_up_ = true;
      }
      if (failed) {
        c.closed_ = true;
        c.eof_ = true;  // nothing more can be read from it
      }
      if (rev & POLLOUT) c.flush_locked();
    }
    drop_idle();
    give_back(sweep());
    // Whoever waits for lines handled or answers written looks again.
    ring_settled();
  }
  close_all();
  ::close(listen_fd);
  listen_fd = -1;
  ::unlink(path.c_str());
  std::lock_guard lock(lines_mutex);
  lines_cv.notify_all();
}

void ServerState::line_loop(LineTurns<PendingLine>& turns) {
  for (;;) {
    PendingLine item;
    uint64_t turn = 0;
    {
      std::unique_lock lock(lines_mutex);
      lines_cv.wait(lock, [&] { return core::stop_requested(stop) || lines_end || turns.can_take(); });
      if (core::stop_requested(stop) || lines_end) {
        (void)turns.take_all();
        return;
      }
      auto taken = turns.take();
      turn = taken->key;
      item = std::move(taken->item);
      ++handling;
    }
    std::string head(item.line.view().substr(0, 512));
    LineHold hold = line_hold(item.conn, item.line.size());
    ControlServer::LineHandler handle;
    uint64_t ticket = 0;
    {
      std::lock_guard h(handlers_mutex);
      if (!handlers_gone && on_line) {
        handle = on_line;
        ticket = begin_work_locked("a line", item.conn->id(), item.line.size());
      }
    }
    // A planned delay here stands for a line slow to handle (a long parse on a busy machine).
    (void)os::sim::fault("ControlServer::line");
    try {
      if (handle) handle(item.conn, std::move(item.line), std::move(hold));
    } catch (const std::exception& e) {
      (void)item.conn->send_line(refusal_line(head, fmt::format("control line failed: {}", e.what())));
    } catch (...) {
      (void)item.conn->send_line(refusal_line(head, "control line failed"));
    }
    handle = nullptr;
    if (ticket != 0) end_work(ticket);
    item = PendingLine{};
    hold.reset();
    bool next = false;
    {
      std::lock_guard lock(lines_mutex);
      --handling;
      // The connection's next line takes its turn behind the others waiting now.
      turns.done(turn);
      next = turns.can_take();
    }
    if (next) lines_cv.notify_all();
    settled_cv.notify_all();
  }
}

uint64_t ServerState::begin_work_locked(const char* what, uint64_t connection, size_t bytes) {
  const uint64_t ticket = ++next_ticket;
  at_work.emplace(ticket, AtWork{what, connection, bytes, shared->now()});
  return ticket;
}

void ServerState::end_work(uint64_t ticket) {
  {
    std::lock_guard h(handlers_mutex);
    at_work.erase(ticket);
  }
  handlers_idle.notify_all();
}

void ServerState::read_last() {
  // Every whole line read from here on is handed over, however much is owed to its connection:
  // a line read is answered. What is past the bound stays unread in the sockets.
  reads_ending = true;
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(conns_mutex);
    for (auto& c : conns) {
      std::lock_guard cl(c->mutex_);
      if ((!c->closed_ || c->reads_after_close_locked()) && (!c->eof_ || c->lines_waiting_)) open.push_back(c);
    }
  }
  for (auto& c : open) {
    // Whether its socket is read is settled as the exit begins: a connection owed its bound
    // then is not read, even where answers go out meanwhile.
    const bool owed_in_full = c->lines_waiting_ || c->owed_in_full();
    // The lines read before that waited for something owed to go first.
    if (c->lines_waiting_) hand_over(*c);
    // A planned delay here stands for a busy machine pausing the exit between the two.
    (void)os::sim::fault("ControlServer::read_last");
    bool failed = false;
    try {
      failed = !c->eof_ && !owed_in_full && !read_from(*c);
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) {
      std::lock_guard cl(c->mutex_);
      c->closed_ = true;
      c->eof_ = true;
    }
  }
  // What the exit must write is counted again with the answers owed to the lines read last.
  wind_down();
  {
    std::lock_guard lock(lines_mutex);
    reading_ended = true;
  }
  settled_cv.notify_all();
}

void ServerState::wind_down() {
  std::deque<std::string> taken_out;  // freed once the locks are let go
  std::lock_guard lock(conns_mutex);
  // Each client's output is cut down against its own budget (WindDown).
  for (auto& c : conns) {
    std::lock_guard cl(c->mutex_);
    for (auto& line : c->wind_down_locked()) taken_out.push_back(std::move(line));
  }
}

void ServerState::ring_settled() {
  { std::lock_guard lock(lines_mutex); }
  settled_cv.notify_all();
}

LineHold ServerState::line_hold(std::shared_ptr<Connection> conn, size_t size) {
  std::shared_ptr<ServerState> self = shared_from_this();
  return LineHold(nullptr, [self, conn = std::move(conn), size](void*) {
    self->lines_done(*conn, size);
    give_back(size);
  });
}

void ServerState::lines_done(Connection& conn, size_t size) {
  const size_t own = conn.pending_.fetch_sub(size);
  const size_t all = pending_total.fetch_sub(size);
  // Reading may go on: all connections', or this one's (below its share, or holding nothing).
  const bool was_full = all >= limits().max_pending_lines && all - size < limits().max_pending_lines;
  const bool still_full = all - size >= limits().max_pending_lines;
  if (was_full || (own == size && still_full) || (over_pending_share(own) && !over_pending_share(own - size))) {
    shared->wake();
  }
}

// --- server --------------------------------------------------------------------------------

Result<std::unique_ptr<ControlServer>> ControlServer::start(std::string path, LineHandler on_line,
                                                            ConnectHandler on_connect,
                                                            ControlLimits limits,
                                                            core::Clock* clock) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Errf("control socket path is empty or too long: {}", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Errf("control socket {} exists and is not a socket", path);
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 &&
                ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) return Errf("control socket {} is in use", path);
    ::unlink(path.c_str());
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errf("control socket: {}", std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return Errf("bind control socket {}: {}", path, std::strerror(e));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Errf("listen on control socket {}: {}", path, std::strerror(e));
  }

  std::unique_ptr<ControlServer> server(new ControlServer());
  auto state = std::make_shared<ServerState>();
  state->shared->limits = limits;
  state->shared->clock = clock;
  state->path = path;
  state->listen_fd = fd;
  state->on_line = std::move(on_line);
  state->on_connect = std::move(on_connect);
  state->shared->make_room = [weak = std::weak_ptr<ServerState>(state)](uint64_t need) {
    if (auto s = weak.lock()) s->make_room(need);
  };
  server->path_ = std::move(path);
  server->state_ = state;

  struct Start {
    const char* name;
    std::function<void()> body;
    core::Thread* thread;  // null: one more of the lanes' threads
  };
  std::vector<Start> starts;
  for (size_t i = 0; i < std::max<size_t>(limits.line_threads, 1); ++i) {
    starts.push_back({"ctl-lines", [state] { state->line_loop(state->lines); }, nullptr});
  }
  for (size_t i = 0; i < std::max<size_t>(limits.bulk_threads, 1); ++i) {
    starts.push_back({"ctl-bulk", [state] { state->line_loop(state->bulk_lines); }, nullptr});
  }
  starts.push_back({"ctl-io", [state] { state->io_loop(); }, &server->io_thread_});
  for (auto& st : starts) {
    auto thread = core::Thread::spawn(st.name, st.body, core::ThreadOptions{0, state->stop});
    if (!thread) {
      server->stop();
      ::unlink(server->path_.c_str());
      return Errf("control socket thread: {}", thread.error());
    }
    if (st.thread) {
      *st.thread = std::move(*thread);
    } else {
      server->line_threads_.push_back(std::move(*thread));
    }
  }
  return server;
}

ControlServer::~ControlServer() { stop(); }

core::Clock& ControlServer::clock() const {
  return state_->shared->clock ? *state_->shared->clock : os::kernel::clock();
}

void ControlServer::stop() { stop(clock().now() + std::chrono::seconds(2)); }

void ControlServer::stop(core::Instant deadline) {
  if (stopped_) return;
  stopped_ = true;
  // The line threads first: a handler still at a line finishes it (a long one is given up once
  // the server winds down), and what it answers is still written before the connections close.
  {
    std::lock_guard lock(state_->lines_mutex);
    state_->lines_end = true;
  }
  state_->lines_cv.notify_all();
  for (core::Thread& t : line_threads_) {
    if (t.joinable() && !t.join_until(clock(), deadline)) t.detach();
  }
  core::request_stop(state_->stop);
  state_->shared->wake();
  if (io_thread_.joinable() && !io_thread_.join_until(clock(), deadline)) io_thread_.detach();
  // A thread still running holds the state on its own; it must not reach the owner any more:
  // no handler is called from now on, and one that is running is waited for until `deadline`.
  // One still at work then is named in the log; what it uses of its owner is the owner's to
  // keep (its handler holds it while it runs).
  ControlServer::LineHandler line;
  ControlServer::ConnectHandler connect;
  {
    std::unique_lock h(state_->handlers_mutex);
    state_->handlers_gone = true;
    if (!clock().wait_until(h, state_->handlers_idle, deadline, [this] { return state_->at_work.empty(); })) {
      const core::Instant now = clock().now();
      for (const auto& [ticket, work] : state_->at_work) {
        LOG_WARN(kControlLogTarget,
                 "[ControlSocket] the control socket stopped waiting for its handler of {} from connection {}{}, "
                 "at work for {} ms",
                 work.what, work.connection, work.bytes > 0 ? fmt::format(" ({} bytes)", work.bytes) : std::string(),
                 std::chrono::duration_cast<std::chrono::milliseconds>(now - work.since).count());
      }
    }
    line = std::move(state_->on_line);
    connect = std::move(state_->on_connect);
    state_->on_line = nullptr;
    state_->on_connect = nullptr;
  }
}

bool ControlServer::finish_lines(core::Instant deadline, core::Instant written_by) {
  if (stopped_) return true;
  // At once, not when the IO thread gets to it: a handler parsing a long line gives it up now,
  // and what each connection still has to write is cut down to what the exit owes.
  if (!state_->shared->winding_down.load()) state_->shared->written_by = written_by;
  state_->shared->winding_down.store(true);
  state_->wind_down();
  state_->end_reading.store(true);
  state_->shared->wake();
  ServerState& st = *state_;
  std::unique_lock lock(st.lines_mutex);
  return clock().wait_until(lock, st.settled_cv, deadline, [&st] {
    return st.reading_ended && st.lines.waiting() == 0 && st.bulk_lines.waiting() == 0 && st.handling == 0;
  });
}

size_t ControlServer::answer_waiting_lines(std::function<std::string(std::string_view line)> answer) {
  if (stopped_) return 0;
  std::deque<detail::PendingLine> waiting;
  {
    std::lock_guard lock(state_->lines_mutex);
    for (auto* turns : {&state_->lines, &state_->bulk_lines}) {
      for (auto& taken : turns->take_all()) waiting.push_back(std::move(taken.item));
    }
    // A reading that is late (the IO thread held up) may still take a line whole: it is
    // answered so at once, not handed to line threads that may have ended.
    state_->late_answer = answer;
  }
  for (auto& item : waiting) {
    (void)item.conn->send_line(answer(item.line.view()));
    state_->lines_done(*item.conn, item.line.size());  // as its hold would have on handling
  }
  state_->shared->wake();  // reading may go on (for what is still owed a write)
  return waiting.size();
}

bool ControlServer::wait_written(core::Instant deadline) {
  if (stopped_) return true;
  // How far each connection's output reaches now: what is queued later (events) is not waited for.
  std::vector<std::pair<std::shared_ptr<Connection>, uint64_t>> marks;
  {
    std::lock_guard lock(state_->conns_mutex);
    for (auto& c : state_->conns) {
      std::lock_guard cl(c->mutex_);
      if (!c->closed_ && c->written_bytes_ < c->queued_bytes_) marks.emplace_back(c, c->queued_bytes_);
    }
  }
  auto written = [&marks] {
    for (auto& [c, mark] : marks) {
      std::lock_guard cl(c->mutex_);
      if (!c->closed_ && c->written_bytes_ < mark) return false;
    }
    return true;
  };
  // Rung by the IO thread after each of its rounds.
  ServerState& st = *state_;
  std::unique_lock lock(st.lines_mutex);
  if (clock().wait_until(lock, st.settled_cv, deadline, written)) return true;
  lock.unlock();
  // What the connections close with unwritten is told, with whose side it waited on.
  std::vector<std::string> notes;
  const core::Instant now = clock().now();
  for (auto& [c, mark] : marks) {
    std::lock_guard cl(c->mutex_);
    if (c->closed_ || c->written_bytes_ >= mark) continue;
    notes.push_back(fmt::format("connection {} closes at the exit's end of answers with {} bytes of {} line(s) "
                                "unwritten: {}",
                                c->id_, c->out_bytes_, c->out_.size(), c->unwritten_at_exit_locked(now)));
  }
  for (const auto& note : notes) LOG_WARN(kControlLogTarget, "[ControlSocket] {}", note);
  return false;
}

void ControlServer::broadcast(std::string_view line) { broadcast(line, nullptr); }

bool ControlServer::winding_down() const { return state_->shared->winding_down.load(); }

void ControlServer::broadcast(std::string_view line, const std::function<bool(const Connection&)>& to) {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(state_->conns_mutex);
    conns = state_->conns;
  }
  for (auto& c : conns) {
    if (!to || to(*c)) c->send_event(line);
  }
}

void Connection::set_page(DeclaredPage page) {
  std::shared_ptr<ChannelSink> old;  // let go outside the lock
  std::lock_guard lock(mutex_);
  page_ = std::move(page);
  ++page_generation_;
  old = std::move(page_channels_);
}

DeclaredPage Connection::page() const {
  std::lock_guard lock(mutex_);
  return page_;
}

std::pair<DeclaredPage, std::shared_ptr<ChannelSink>> Connection::page_with_channels() {
  std::lock_guard lock(mutex_);
  if (!page_channels_) page_channels_ = std::make_shared<PageChannels>(weak_from_this(), page_generation_);
  return {page_, page_channels_};
}

ControlServer::Stats ControlServer::stats() const {
  Stats s;
  s.accept_calls = state_->accept_calls.load();
  s.scanned_bytes = state_->scanned_bytes.load();
  {
    std::lock_guard lock(state_->conns_mutex);
    s.connections = state_->conns.size();
  }
  s.output_bytes = state_->shared->output_total.load();
  s.pending_bytes = state_->pending_total.load();
  s.partial_bytes = state_->partial_total.load();
  s.idle_drops = state_->shared->idle_drops.load();
  s.slow_drops = state_->shared->slow_drops.load();
  s.output_drops = state_->shared->output_drops.load();
  s.rounds = state_->rounds.load();
  return s;
}

}  // namespace vedur::os::shell::headless
