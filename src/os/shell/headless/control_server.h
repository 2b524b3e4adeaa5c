#pragma once
// A local control socket: a Unix stream socket that accepts peers of the same user only and
// carries newline-terminated lines both ways.
//
// One IO thread ("ctl-io") serves every connection: it accepts, reads, splits lines and writes
// what is queued. It never handles a line itself: complete lines go to the threads that call
// the owner's handler, on two lanes: short ones to "ctl-lines" and long ones (a large body) to
// "ctl-bulk", so a large line being parsed or decoded stalls neither the socket's traffic nor
// the other clients' short lines (a short line may thus be handled before a long one sent
// earlier). On each lane the connections take turns (LineTurns, line_turns.h): a connection's
// lines are handled one at a time, in the order they were read, and its next line waits for at
// most one line of each other connection, so one client's lines, however many, hold another's
// for no longer than one of them takes. Each lane has two threads (ControlLimits::line_threads,
// bulk_threads), and a connection is at work on at most one of them: a long line's scan, parse
// and decode take seconds on a busy machine (a 700 MiB body), so while one client sends long
// lines, another's long line is not held even for one of them, and a short line whose handler is
// slow holds no other client's short lines. Two, not one per line: a long line handled holds its
// body decoded beside it, and the machine's cores serve the calls too. Everything the threads
// use is held by shared ownership, and the owner's handlers are dropped when the server stops:
// none is called after that, and one that is running is waited for until the stop's deadline
// (then named in the log). A handler that may outlive that wait holds what it uses of its owner
// while it runs.
//
// Memory is bounded per connection and in total, in both directions (the limits below, stated
// in docs/control-socket.md): an over-long line is refused with an error line and skipped, the
// connection stays; unhandled lines past their budget make the IO thread stop reading (the clients'
// writes block) until the handler catches up, and so does a shortage of memory for a client's
// partly received line (reading that client is tried again shortly, it is not dropped), and a
// connection owed as many answers as it may be (reading it goes on as they go: its later lines
// wait in its socket, and those still there at the exit are never read). Each connection has a
// share of the two budgets of received lines, the budget less room for one longest line (and,
// of the unhandled lines', one read more): a connection whose unhandled lines reach its share
// is not read until some of them go (its writes block, the other clients' do not), so however
// many lines one client sends and however long its handler holds them, another client's line is
// still read and handled; a connection holding no unhandled line is read up to a short line even
// when the budget is full, so however many clients fill it, another client's next short line is
// still read; and a partly received line within its share is never refused because
// another connection's partly received line is long (where the budget would overflow, the line
// refused is the reader's if it is past its share, else the longest one past its share); events are
// skipped for a connection that is behind; a connection that does not read the answers it
// asked for is dropped and its buffers freed (past its own bound at once, and, once the output of
// all connections is full, when it has held its share of that without taking it at the least
// pace for a whole window and another line is asked).
//
// Nor does a client hold anything for long by going quiet: a connection that takes nothing of
// the answers queued for it, or sends nothing more of a line it has begun, for the idle limit
// is dropped with what was queued for it (and what that kept alive). What a client has taken is
// what its socket has handed over, not what the server has written into it (the socket's own
// buffer takes a few hundred KiB whether the client reads or not). An answer that keeps memory
// others wait for (one sent with a hold: a clip on its way to the page) must also be taken at a
// minimum rate while the client is the slow side, or its connection is dropped. The rules are
// ClientPace's (client_pace.h); a drop is logged and, where the client's socket can take it at
// the end of a line, told to the client in an error line. These limits are timed on the server's
// clock (the machine's, os::kernel::clock(), unless one is given).
//
// Winding down (the exit: finish_lines, then wait_written and stop) keeps one deadline, and every
// line read by then gets its one answer unless its connection is dropped by the rules above or
// its client has not taken it by when the output must be written: the last reading hands over
// every whole line read (what is past a connection's bound of answers owed stays unread in its
// socket and gets none), a handler gives up a long line it is still scanning or parsing, the
// owner answers the lines the handlers have not got to (answer_waiting_lines, and so are the
// lines a late reading takes whole after that), and what is queued is cut down to what can be
// written in time: each connection finishes the line it has begun, events and channel messages
// not begun are left out, and an answer not begun goes as its short stand-in unless that
// client's budget at the exit takes it whole (Connection::send_line; the rules are WindDown's).
//
// A line is read into a buffer of its own (LineText) that is handed over as the line: the IO
// thread never copies a long line, nor does its buffer's growth (see line_text.h), so no client's
// long line holds up the other clients or the exit's last reading.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "core/clock.h"
#include "core/result.h"
#include "core/thread.h"
#include "os/shell/headless/client_pace.h"
#include "os/shell/headless/line_text.h"
#include "os/shell/headless/wind_down.h"
#include "os/shell/ipc.h"

namespace vedur::os::shell::headless {

namespace detail {
struct ServerShared;
struct ServerState;
}  // namespace detail

struct ControlLimits {
  // Connections open at once; one more is told so in an error line and closed.
  size_t max_connections = 32;
  // One received line; a longer one is refused with an error line and skipped. Room for the
  // largest raw body in base64 and the rest of its call.
  size_t max_line = size_t{2049} << 20;
  // Lines at least this long are handled on the lane of long lines, shorter ones on the lane of
  // short lines.
  size_t bulk_line = 1u << 20;
  // The threads of each lane (at least one), which the connections take turns at (line_turns.h).
  size_t line_threads = 2;
  size_t bulk_threads = 2;
  // Lines of one connection read but not handled yet, and the holds its handlers keep of it
  // (Connection::hold(): answers they still owe it); past it, no more of that connection's lines
  // are handed over, nor is it read, until one goes (its client's writes wait). At the exit the
  // lines read by then are handed over all the same, and what is past it stays unread. 0: no
  // bound.
  size_t max_owed = 1024;
  // Received lines not handled yet, over all connections; past it reading pauses, except for
  // a connection holding none of them, which is read while its partly received line is shorter
  // than bulk_line (so the budget is passed by at most one such line and one read of 64 KiB per
  // connection). A line whose handler keeps its LineHold (a call with a raw body, until it is
  // answered) counts until the hold goes. A connection whose own lines reach its share of it
  // (this less max_line and one read of 64 KiB; a connection holding none is read all the same)
  // is not read until some of them go, however much of the budget is left.
  size_t max_pending_lines = size_t{5} << 29;
  // Partly received lines, over all connections; a read that would pass it has a line refused:
  // the reader's, unless that is within its share (this less max_line), in which case the
  // longest lines of other connections past their share are refused first.
  size_t max_partial_lines = size_t{5} << 29;
  // Unsent lines of one connection; a connection past it is dropped.
  size_t max_output = size_t{5} << 29;
  // Unsent lines over all connections. A line that would pass it first has the connections
  // dropped that hold their share of it without taking it (ClientPace::holds_output: behind for
  // a whole rate_window, below min_rate), the one holding the most first; past it still, a long
  // line is refused (a short one goes). Such a connection asking for a line of its own, however
  // short, while the output is full is dropped too, and logged as they are.
  size_t max_output_total = size_t{3} << 30;
  // Events are skipped for a connection with more than this unsent (and counted in a
  // {"type":"dropped","events":N} line once it has caught up).
  size_t event_backlog = 1u << 20;
  // A connection with an answer (or channel message) not taken whole that takes nothing of its
  // output for this long, or that has begun a line and sends nothing more of it for this long,
  // is dropped. Events alone never count: they are skipped for a client that is behind. (The
  // socket hands back what its client took a send at a time, and a send is at most 16 KiB.)
  core::Duration idle = std::chrono::seconds(30);
  // While a line sent with a hold (Connection::send_line) is not written whole, its client takes
  // at least min_rate bytes a second in each rate_window of the time it is behind (its socket
  // full while output waits; ClientPace), or the rest of what is queued up to the end of that
  // line, or the connection is dropped and the holds go. The first window begins when such a
  // line is queued with none waiting; one that ends with enough taken is followed by the next.
  // 0: no minimum.
  size_t min_rate = size_t{1} << 20;
  core::Duration rate_window = std::chrono::seconds(30);
};

// The limits of a server whose calls carry raw bodies of up to `max_body` bytes: a line holds
// the body's base64 text and 1 MiB more for the rest of its call; the others stay as above.
// For kMaxRawBodyBytes this is the default line limit.
constexpr ControlLimits control_limits_for_body(size_t max_body) {
  ControlLimits limits;
  limits.max_line = core::base64_length(max_body) + (size_t{1} << 20);
  return limits;
}

// The page a connection stands for: the URL it declared (none: it declared none, so it is our
// own page) and its window's label.
struct DeclaredPage {
  std::optional<std::string> url;
  std::string label = "main";
};

// What becomes of a queued line that none of has been written when the server winds down:
// left out (events and channel messages, which no call waits for), replaced by its stand-in
// (see Connection::send_line), or written as it is (neither).
struct LineAtExit {
  bool left_out = false;
  std::string stand_in;
};

class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();
  // Queues `line` plus a line feed. Fails once the connection is closed, when the line alone is
  // larger than a connection may queue (nothing is queued then), or when the client is so far
  // behind that the connection is dropped. `hold` is kept until the line has been written to
  // the socket or dropped unsent; it stands for memory others may wait for, so while it is kept
  // the client must take its output at the minimum rate (ControlLimits::min_rate).
  // `exit_stand_in` (none: the line always goes as it is) is a shorter line sent instead once the
  // server winds down (ControlServer::finish_lines), when none of `line` has been written into
  // the socket by then, unless this client's budget at the exit takes it whole: what the least
  // pace a client is asked for (ControlLimits::min_rate) takes until the exit's output must be
  // written, after what must be written to it in any case (its socket's unread bytes, the rest of
  // the line begun, the lines without a stand-in, the stand-ins, the short answers still owed to
  // it, hold()). The rules are WindDown's (wind_down.h); they count this client's output alone,
  // so no other client's answers take its share. A line replaced is let go with its hold. So a
  // client that takes what it is sent at that pace, or faster, has every line owed to it by then,
  // whatever the other clients do, unless what must be written to it in any case is more than
  // that: the rest of the line begun, above all.
  Status send_line(std::string line, std::shared_ptr<void> hold = nullptr, std::string exit_stand_in = {});
  // Queues an event line unless the connection is behind (then it is skipped and counted).
  void send_event(std::string_view line);
  // A channel message as a line {"type":"channel","channel":N,"value"|"bytes":...}.
  Status send(uint32_t channel_id, ChannelMessage message);
  // While a hold lives, a connection whose client has finished sending (half-closed) stays
  // open, so the answers still owed reach it; and it counts against ControlLimits::max_owed.
  // `at_exit`: the bytes the answer it stands for comes to at least (its short stand-in), which
  // the exit keeps room for until the hold goes (see send_line).
  std::shared_ptr<void> hold(uint64_t at_exit = 0);
  uint64_t id() const { return id_; }
  bool closed() const;
  // Raised once the server winds down (ControlServer::finish_lines: the exit has begun). A
  // handler still at work on a long line (scanning, parsing or decoding it) looks at it as it
  // goes, gives the line up and answers it at once, so no line being parsed holds up the exit.
  const std::atomic<bool>& winding_down() const;
  // The page this connection stands for (set by its owner).
  void set_page(DeclaredPage page);
  DeclaredPage page() const;
  // The page, with the transport of the channels that page opens. Declaring another page
  // replaces the transport: a channel opened before fails from then on, so nothing it carries
  // reaches the page declared after (nor follows the answer to that declaration).
  std::pair<DeclaredPage, std::shared_ptr<ChannelSink>> page_with_channels();

 private:
  friend class ControlServer;
  friend struct detail::ServerState;
  Connection(int fd, uint64_t id, std::shared_ptr<detail::ServerShared> shared, ClientRules rules, core::Instant now)
      : fd_(fd), id_(id), shared_(std::move(shared)), pace_(rules, now) {}
  // Before a line of `size` bytes is queued (no lock held): where it would pass the output of all
  // connections, the clients that hold their share of that without taking it are dropped first.
  void room_for(size_t size);
  // With mutex_ held: writes what the socket takes now, up to flush_limit_locked().
  void flush_locked();
  // With mutex_ held: how far the output may be written now. What follows the last answer
  // (events) goes into the socket only once the client has taken that answer, so the socket
  // never holds an answer's bytes and events at once, and whether an answer waits is known
  // exactly (the socket tells its unsent bytes only in its own units, with overhead).
  uint64_t flush_limit_locked() const;
  // With mutex_ held: output is queued that waits for the client to take an answer first.
  bool held_back_locked() const;
  // With mutex_ held, on the IO thread: whether the connection, closed because its client went,
  // still has what that client sent before it went to be read.
  bool reads_after_close_locked() const;
  // Whether as much is owed to it as ControlLimits::max_owed allows.
  bool owed_in_full() const;
  // With mutex_ held: shows the pace what the socket holds unread at `now`, when it may hold
  // something of what was written.
  void look_locked(core::Instant now);
  // With mutex_ held: lets go of the holds of lines written whole.
  void release_written_holds_locked();
  // With mutex_ held: marks the connection closed and takes its unsent lines out (the caller
  // frees them outside the lock).
  std::deque<std::string> close_locked();
  // How a queued line counts. `answer`: it is owed to the client (an answer or a channel
  // message), not an event, so the client is idle while it takes nothing of it; `held`: it is
  // sent with a hold, so the minimum pace holds until it is written; `at_exit`: what becomes of
  // it when the server winds down before any of it is written (a line left out then is not
  // queued at all).
  struct Queued {
    bool answer = false;
    bool held = false;
    LineAtExit at_exit;
  };
  // What a queueing call leaves for once it has let go of mutex_: the IO thread's wake-up and the
  // log's line of the connection's drop (let_go), and the lines taken out (freed with it).
  struct Unlocked {
    bool wake = false;
    std::deque<std::string> freed;
    std::string dropped;  // the log's line of a drop
  };
  Status queue_locked(std::string&& line, Queued as, Unlocked& after);
  void let_go(Unlocked& after);
  // With mutex_ held, the connection dropped by a rule: tells the client why where its socket
  // takes the line now after whole lines, and marks the connection closed (the sweep frees what
  // was queued). Answers the log's line.
  std::string drop_locked(const ClientDrop& drop);
  // With mutex_ held: the bytes written into its socket that its client may not have taken yet
  // (at most what the socket tells it holds, in its own units, which are never fewer).
  uint64_t socket_held_locked() const;
  // With mutex_ held, as the server winds down: what its client must take besides its queue.
  ClientHeld held_at_exit_locked() const;
  // With mutex_ held, as the server winds down: its wind-down, begun the first time it is asked.
  WindDown& wind_down_state_locked();
  // With mutex_ held, as the server winds down: whether a line of `bytes` with a stand-in, queued
  // now, goes whole (see send_line).
  bool fits_at_exit_locked(uint64_t bytes);
  // With mutex_ held, as the server winds down: what is queued and not begun is left out or
  // replaced as each line's LineAtExit says, but for the lines let go whole where this client's
  // budget takes them (WindDown::cut); answers the lines taken out (the caller frees them outside
  // the lock). The holds of those lines go.
  std::deque<std::string> wind_down_locked();
  // With mutex_ held, once the exit has let it go with output unwritten: on whose side it waited.
  std::string unwritten_at_exit_locked(core::Instant now);
  // A channel message of the page declared as `generation`: refused once another page is.
  Status send_for_page(uint64_t generation, uint32_t channel_id, ChannelMessage message);
  friend class PageChannels;

  mutable std::mutex mutex_;
  int fd_;
  uint64_t id_;
  std::shared_ptr<detail::ServerShared> shared_;
  std::deque<std::string> out_;
  std::deque<LineAtExit> out_at_exit_;  // one for each line of out_
  size_t out_offset_ = 0;  // bytes of out_.front() already written
  size_t out_bytes_ = 0;
  // Holds sent with lines, each with the count of bytes queued up to the end of its line: a
  // hold goes once that many have been written, or when the connection closes.
  std::deque<std::pair<uint64_t, std::shared_ptr<void>>> out_holds_;
  uint64_t queued_bytes_ = 0;
  uint64_t written_bytes_ = 0;
  // What the client takes of it, and the rules it is judged by.
  ClientPace pace_;
  uint64_t skipped_events_ = 0;
  bool closed_ = false;
  // The client has gone (its end closed): nothing reaches it any more, but the lines it sent
  // before it went are still read, up to its end, and handled.
  bool hung_up_ = false;
  DeclaredPage page_;
  uint64_t page_generation_ = 0;  // counts the pages declared
  std::shared_ptr<ChannelSink> page_channels_;  // of the current page; made on first use
  std::atomic<int> holds_{0};
  // Its lines read and not handled yet, and those whose LineHold is kept: its part of the
  // received lines' budget (ControlLimits::max_pending_lines).
  std::atomic<size_t> pending_{0};
  std::atomic<uint64_t> reserved_{0};  // the holds' at_exit bytes
  // What the exit writes to it, from the first time the exit cut its queue down.
  std::optional<WindDown> wind_down_;

  // IO thread only.
  LineText in_;
  size_t scanned_ = 0;       // bytes of in_ already searched for a line feed
  bool discarding_ = false;  // skipping the rest of a refused line
  bool lines_waiting_ = false;  // in_ holds whole lines not handed over while it was owed in full
  bool eof_ = false;         // the client has finished sending
  core::Instant last_input_{};  // when bytes last came, or reading it last paused (server's clock)
  bool read_waits_ = false;     // the present round does not read it (the server cannot take more)
  std::chrono::steady_clock::time_point read_retry_{};  // no reading before (memory was short)
};

// A received line's share of the received-lines budget (ControlLimits::max_pending_lines): the
// line's bytes count until the last copy of its hold is gone. A handler that hands the line's
// content on (a raw body to a call that runs later) keeps the hold with it.
using LineHold = std::shared_ptr<void>;

class ControlServer {
 public:
  using LineHandler =
      std::function<void(const std::shared_ptr<Connection>&, LineText line, LineHold hold)>;
  using ConnectHandler = std::function<void(const std::shared_ptr<Connection>&)>;

  // `on_connect` greets a new connection; it runs before the connection joins the broadcast
  // list, with that list locked, so it must not broadcast.
  // Binds and listens at `path` (mode 0600) and starts the threads. An existing socket file
  // is replaced unless a server answers on it; any other file there is an error.
  // `clock` times the idle limit; null: the machine's clock (os::kernel::clock()). A given
  // clock outlives the server.
  static Result<std::unique_ptr<ControlServer>> start(std::string path, LineHandler on_line,
                                                      ConnectHandler on_connect,
                                                      ControlLimits limits = {},
                                                      core::Clock* clock = nullptr);
  ~ControlServer();

  // Queues an event line on every open connection (skipped where a connection is behind);
  // with `to`, only on the connections it takes.
  void broadcast(std::string_view line);
  void broadcast(std::string_view line, const std::function<bool(const Connection&)>& to);
  // Whether the server winds down (finish_lines has begun): from then on no event is queued.
  bool winding_down() const;
  // Winding down, before stop(): reads what the clients have sent by now and then no more (nor
  // takes new connections), hands over every whole line read, the lines that waited while their
  // connection was owed its bound of answers too (what is past that bound stays unread), tells
  // the handlers to give up the long lines they are at (Connection::winding_down), cuts what
  // each connection has queued down to what must be written by `written_by` (see
  // Connection::send_line), and waits until every line read has been handled. False when
  // `deadline` came first (both on the server's clock).
  bool finish_lines(core::Instant deadline, core::Instant written_by);
  // Winding down, when finish_lines gave up waiting: takes out the lines read but not handled
  // yet (the handlers were behind) and queues `answer(line)` for each on its connection instead,
  // so no line read goes unanswered; none of them reaches the handlers. A line that a late
  // reading takes whole after this is answered so at once too. Answers how many now.
  size_t answer_waiting_lines(std::function<std::string(std::string_view line)> answer);
  // Waits until every connection has written what is queued for it now (or has gone). False
  // when `deadline` (on the server's clock) came first.
  bool wait_written(core::Instant deadline);
  // Stops the threads, waiting for them until `deadline` (on the server's clock), closes every
  // connection and removes the socket file: the line threads first, so what a handler still at
  // a line answers is written before the connections close. Lines still queued are not handled
  // (winding down, answer_waiting_lines answers them first). Once it returns, the handlers are
  // never called again; a handler still running is waited for until `deadline`, and one still
  // at work then is named in the log with its connection and how long it has been at work
  // (its thread goes on without the server). Idempotent.
  void stop(core::Instant deadline);
  // The same, waiting for the threads at most 2 s from now.
  void stop();
  const std::string& path() const { return path_; }
  // The clock the server times its limits and its winding down on.
  core::Clock& clock() const;

  struct Stats {
    uint64_t accept_calls = 0;   // accept() attempts
    uint64_t scanned_bytes = 0;  // bytes searched for line feeds
    size_t connections = 0;
    size_t output_bytes = 0;  // unsent, over all connections
    size_t pending_bytes = 0;  // received lines not handled yet, or whose hold is kept
    size_t partial_bytes = 0;  // partly received lines, over all connections
    uint64_t idle_drops = 0;   // connections dropped for the idle limit
    uint64_t slow_drops = 0;   // connections dropped for the minimum rate
    uint64_t output_drops = 0;  // connections dropped for holding their share of a full output
    uint64_t rounds = 0;       // rounds of the IO thread's loop begun
  };
  Stats stats() const;

 private:
  ControlServer() = default;

  std::string path_;
  std::shared_ptr<detail::ServerState> state_;
  core::Thread io_thread_;
  std::vector<core::Thread> line_threads_;  // of both lanes
  bool stopped_ = false;
};

// The id of a JSON line when the line starts `{"id":` followed by a number or a plain text of
// valid UTF-8, of at most 255 bytes (as JSON text, as written), so that a line refused before
// parsing can still be answered.
std::optional<std::string> leading_id(std::string_view line);

// The answer to a line refused before it was parsed: a rejection under the line's leading id
// when it has one, else {"type":"error","error":TEXT}.
std::string refusal_line(std::string_view line_start, std::string_view text);

}  // namespace vedur::os::shell::headless
