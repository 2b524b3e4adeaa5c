#pragma once
// A control-socket client for clip-sized calls: a raw body is sent from a file, and a byte answer
// is written to a file, both in base64 as they pass, so the client holds no clip in memory. It
// watches the program behind the socket as the process tests' ControlClient does: a wait ends as
// soon as the program has ended, or once the program has taken or sent nothing and done no work
// (no CPU time, no bytes read or written, no thread running or ready to run at any look) for
// the client's bound; a call also ends once it has taken longer than the bound plus its size and
// the bytes that have passed at a slow pace, however busy the program is, not counting the time
// a busy machine kept it waiting for a core. The failure says how the program ended, or that it
// still runs, with the end of its standard error.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "support/wait.h"
#include "vedur_process.h"

namespace streaming_client {

namespace tfs = std::filesystem;
using nlohmann::json;

// A control connection whose raw bodies come from files and whose byte answers go to files,
// both as they pass, in base64.
class StreamingClient {
 public:
  // The slowest pace a working program is waited for: a call may take the bound plus its size
  // at this pace.
  static constexpr uint64_t kSlowestBytesPerSecond = 1u << 20;

  // Connects, retrying until the program listens, and reads its greeting. `bound` is how long
  // any one wait lasts without progress: for the connection, for the program to take more of a
  // call, for more of an answer; it starts again whenever the program is seen working. The
  // programs started for the home folder that holds `socket` are watched
  // (vedur::testing::processes_behind, vedur::testing::work_behind).
  explicit StreamingClient(const tfs::path& socket, std::chrono::milliseconds bound = vedur::test::kPatience)
      : StreamingClient(socket, bound, vedur::testing::processes_behind(socket),
                        vedur::testing::work_behind(socket)) {}

  // The same with the program's end and work told by `ended` and `work`.
  StreamingClient(const tfs::path& socket, std::chrono::milliseconds bound, vedur::testing::EndProbe ended,
                  vedur::testing::WorkProbe work)
      : socket_(socket), ended_(std::move(ended)), work_(std::move(work)), bound_(bound) {
    // A program that keeps working as it starts is waited for twice the bound at most.
    begin_exchange(std::chrono::steady_clock::now(), 2 * bound_, 0, "the connection and its greeting");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket.string();
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
    const auto deadline = std::chrono::steady_clock::now() + bound_;
    for (;;) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
      ::close(fd_);
      fd_ = -1;
      if (auto end = ended_()) {
        failure_ = "cannot connect to " + path + ": " + *end;
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        failure_ = "cannot connect to " + path + " in " + seconds(bound_) + ": " +
                   known_state(vedur::testing::gave_up_on(socket_));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!next_line()) {
      failure_ = "no greeting: " + failure_;
      ::close(fd_);
      fd_ = -1;  // a call fails at once with this failure
    }
  }
  ~StreamingClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Takes a byte answer's bytes piece by piece, in order; false stops the exchange.
  using AnswerSink = std::function<bool(std::span<const uint8_t> piece)>;

  // A sink writing the answer to the file `path`.
  static AnswerSink to_file(const tfs::path& path) {
    auto out = std::make_shared<std::ofstream>(path, std::ios::binary | std::ios::trunc);
    return [out](std::span<const uint8_t> piece) {
      out->write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
      out->flush();
      return static_cast<bool>(*out);
    };
  }

  // Calls `cmd`, with the file `body` as its raw body (and `headers`) when given, else with
  // `args`. A byte answer goes to `answer` and is reported as {"type":"resolve","size":N}; any
  // other answer comes back as it is. Null when the exchange failed (see failure()).
  // `work_bytes` is how much the call asks the program to go through (0: the body's size): the
  // call is given up on once it has taken the bound plus that and the bytes that have passed
  // either way at kSlowestBytesPerSecond, even while the program keeps working.
  json call(const std::string& cmd, const json& args, const std::optional<tfs::path>& body,
            const json& headers, const AnswerSink& answer, uint64_t work_bytes = 0) {
    if (fd_ < 0) return {};  // failure() says why it is not connected
    uint64_t body_size = 0;
    if (body) {
      std::error_code ec;
      const auto size = tfs::file_size(*body, ec);
      body_size = ec ? 0 : size;
    }
    begin_exchange(std::chrono::steady_clock::now(), bound_, work_bytes != 0 ? work_bytes : body_size, cmd);
    const int id = next_id_++;
    std::string head = "{\"id\":" + std::to_string(id) + ",\"cmd\":" + json(cmd).dump();
    if (!body) {
      if (!send(head + ",\"args\":" + args.dump() + "}\n")) return {};
    } else {
      if (!send(head + ",\"headers\":" + headers.dump() + ",\"body\":\"")) return {};
      std::ifstream in(*body, std::ios::binary);
      std::vector<uint8_t> chunk(3 << 20);
      while (in) {
        in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
        const size_t got = static_cast<size_t>(in.gcount());
        if (got == 0) break;
        if (!send(vedur::core::base64_encode(std::span<const uint8_t>(chunk.data(), got)))) return {};
      }
      if (!send("\"}\n")) return {};
    }
    const std::string bytes_head = R"({"type":"resolve","id":)" + std::to_string(id) + R"(,"bytes":")";
    for (;;) {
      if (!fill_until([&] { return buffer_.size() >= bytes_head.size() || buffer_.find('\n') != std::string::npos; })) {
        return {};
      }
      if (buffer_.compare(0, bytes_head.size(), bytes_head) == 0) {
        buffer_.erase(0, bytes_head.size());
        return stream_bytes(answer);
      }
      auto line = next_line();
      if (!line) return {};
      json msg = json::parse(*line, nullptr, false);
      if (msg.value("type", "") == "event") continue;
      if (msg.contains("id") && msg["id"] == id) return msg;
    }
  }

  // What went wrong with the last exchange that failed.
  const std::string& failure() const { return failure_; }

 private:
  // " 2 s" style text of a bound.
  static std::string seconds(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
  }

  // How the program behind the socket is, for a failure's text.
  static std::string known_state(std::string states) {
    return states.empty() ? "nothing is known of the program behind the socket" : states;
  }

  // How the program ended, or that it still runs, once the connection failed: a program's end is
  // seen a moment after its connections close, so it is waited for a little.
  std::string after_connection_failed() {
    std::optional<std::string> end;
    (void)vedur::test::eventually([&] { return (end = ended_()).has_value(); }, std::chrono::seconds(10));
    return end ? *end : known_state(vedur::testing::states_behind(socket_));
  }

  // Begins an exchange at `now`: it may last `first` and then `bytes` of work and those that
  // pass, at kSlowestBytesPerSecond; `text` names it.
  void begin_exchange(std::chrono::steady_clock::time_point now, std::chrono::milliseconds first, uint64_t bytes,
                      std::string text) {
    cap_from_ = now + first;
    cap_bytes_ = bytes;
    moved_ = 0;
    cap_text_ = std::move(text);
    last_count_.reset();
    (void)seen_working(now);
  }

  // Looks at the program's work: true when its count has grown since the last look (or is known
  // for the first time) or it is busy now. Seen busy with its count standing still, it was kept
  // waiting for a core since the last look: that time is the machine's, and the exchange's end
  // moves on by it.
  bool seen_working(std::chrono::steady_clock::time_point now) {
    bool working = false;
    if (work_) {
      if (auto seen = work_()) {
        const bool grew = !last_count_ || seen->count != *last_count_;
        if (!grew && seen->busy) cap_from_ += now - last_look_;
        working = grew || seen->busy;
        last_count_ = seen->count;
      }
    }
    last_look_ = now;
    return working;
  }

  // Waits until the connection is ready for `events`, in slices so that a program that has
  // ended is noticed; false (with failure_ set) when it ended, did nothing for the bound, or the
  // call has had its whole time.
  bool ready_for(short events, const char* waiting_for) {
    auto deadline = std::chrono::steady_clock::now() + bound_;
    for (;;) {
      pollfd p{fd_, events, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) {
        failure_ = std::string("poll: ") + std::strerror(errno);
        return false;
      }
      if (auto end = ended_()) {
        failure_ = std::string("the program ended while the client waited for ") + waiting_for + ": " + *end;
        return false;
      }
      const auto now = std::chrono::steady_clock::now();
      if (seen_working(now)) deadline = now + bound_;  // wait on
      if (now >= deadline) {
        failure_ = std::string("the client waited ") + seconds(bound_) + " for " + waiting_for + ": " +
                   known_state(vedur::testing::gave_up_on(socket_));
        return false;
      }
      const auto allowed = std::chrono::milliseconds((cap_bytes_ + moved_) * 1000 / kSlowestBytesPerSecond);
      if (now >= cap_from_ + allowed) {
        failure_ = std::string("the client gave up waiting for ") + waiting_for + ": " + cap_text_ + " (" +
                   seconds(bound_ + allowed) + " for " + std::to_string(cap_bytes_) + " bytes of work and " +
                   std::to_string(moved_) + " passed)" + " took all its time while the program kept working: " +
                   known_state(vedur::testing::gave_up_on(socket_));
        return false;
      }
    }
  }

  bool send(std::string_view text) {
    while (!text.empty()) {
      if (!ready_for(POLLOUT, "the program to take more of the call")) return false;
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        const std::string why = n < 0 ? std::strerror(errno) : "nothing taken";
        failure_ = "send: " + why + "; " + after_connection_failed();
        return false;
      }
      text.remove_prefix(static_cast<size_t>(n));
      moved_ += static_cast<uint64_t>(n);
    }
    return true;
  }

  // Reads until `ready` holds.
  template <class Ready>
  bool fill_until(Ready ready) {
    char buf[1 << 16];
    while (!ready()) {
      if (!ready_for(POLLIN, "an answer")) return false;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        const std::string why = n < 0 ? std::string(" (") + std::strerror(errno) + ")" : "";
        failure_ = "the program closed the connection" + why + "; " + after_connection_failed();
        return false;
      }
      buffer_.append(buf, static_cast<size_t>(n));
      moved_ += static_cast<uint64_t>(n);
    }
    return true;
  }

  std::optional<std::string> next_line() {
    if (!fill_until([&] { return buffer_.find('\n') != std::string::npos; })) return std::nullopt;
    const size_t nl = buffer_.find('\n');
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    return line;
  }

  // The rest of a byte answer: base64 up to the closing quote, decoded into `answer`.
  json stream_bytes(const AnswerSink& answer) {
    uint64_t size = 0;
    for (;;) {
      if (!fill_until([&] { return !buffer_.empty(); })) return {};
      const size_t quote = buffer_.find('"');
      const size_t usable = quote == std::string::npos ? buffer_.size() / 4 * 4 : quote;
      if (usable > 0) {
        auto bytes = vedur::core::base64_decode(std::string_view(buffer_).substr(0, usable),
                                                vedur::core::Base64Padding::Canonical);
        if (!bytes) {
          failure_ = "the answer is not base64: " + bytes.error();
          return {};
        }
        if (!answer(*bytes)) {
          failure_ = "the answer could not be taken";
          return {};
        }
        size += bytes->size();
        buffer_.erase(0, usable);
      }
      if (quote != std::string::npos) break;
      if (!fill_until([&] { return buffer_.size() >= 4 || buffer_.find('"') != std::string::npos; })) return {};
    }
    auto rest = next_line();
    if (rest.value_or("") != "\"}") {
      failure_ = "the answer's line goes on after its bytes";
      return {};
    }
    return json{{"type", "resolve"}, {"size", size}};
  }

  tfs::path socket_;
  vedur::testing::EndProbe ended_;
  vedur::testing::WorkProbe work_;
  std::chrono::milliseconds bound_;
  // When the exchange under way has had all its time, and what it is, for a failure's text.
  // The exchange under way may last until cap_from_ plus its bytes of work (cap_bytes_) and
  // those that have passed (moved_) at kSlowestBytesPerSecond; cap_from_ moves on by the time
  // the program was kept waiting for a core.
  std::chrono::steady_clock::time_point cap_from_;
  uint64_t cap_bytes_ = 0;
  uint64_t moved_ = 0;
  std::string cap_text_;
  // The last look at the program's work: when, and the count seen (none: not known).
  std::chrono::steady_clock::time_point last_look_;
  std::optional<uint64_t> last_count_;
  int fd_ = -1;
  int next_id_ = 1;
  std::string buffer_;
  std::string failure_;
};

// The "type" of an answer of StreamingClient::call, or empty when the answer is none (a failed
// exchange answers null) or carries no type: never throws, whatever came back.
inline std::string answer_type(const json& answer) {
  if (!answer.is_object()) return "";
  const auto type = answer.find("type");
  return type != answer.end() && type->is_string() ? type->get<std::string>() : "";
}

}  // namespace streaming_client
