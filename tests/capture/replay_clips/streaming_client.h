#pragma once
// A control-socket client for clip-sized calls: a raw body is sent from a file, and a byte answer
// is written to a file, both in base64 as they pass, so the client holds no clip in memory.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.h"

namespace streaming_client {

namespace tfs = std::filesystem;
using nlohmann::json;

// A control connection whose raw bodies come from files and whose byte answers go to files,
// both as they pass, in base64.
class StreamingClient {
 public:
  explicit StreamingClient(const tfs::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket.string();
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      failure_ = "cannot connect to " + path;
      return;
    }
    (void)next_line();  // the greeting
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
  json call(const std::string& cmd, const json& args, const std::optional<tfs::path>& body,
            const json& headers, const AnswerSink& answer) {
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
  bool send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure_ = std::string("send: ") + std::strerror(errno);
        return false;
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `ready` holds; false when the program stops answering for a long while.
  template <class Ready>
  bool fill_until(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    char buf[1 << 16];
    while (!ready()) {
      pollfd p{fd_, POLLIN, 0};
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0 || ::poll(&p, 1, left) <= 0) {
        failure_ = "no answer from the program";
        return false;
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        failure_ = "the program closed the connection";
        return false;
      }
      buffer_.append(buf, static_cast<size_t>(n));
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

  int fd_ = -1;
  int next_id_ = 1;
  std::string buffer_;
  std::string failure_;
};

}  // namespace streaming_client
