#pragma once
// Whether an X display answers at all. The X library opens a display by connecting and then
// waiting for the server's reply to the connection setup, without a time limit: a socket that
// takes connections and never answers (any local user can make one under /tmp/.X11-unix) holds
// the opener for good. The probe connects as the library does (a local display: its abstract
// socket, then its socket file; a display on another host: TCP port 6000 + the display number),
// sends a setup request and waits, bounded, for the first byte of the reply (or the server's
// close). Any answer will do: whether the server accepts the connection is for the library to
// find out.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace vedur::os::input {

enum class X11Probe {
  Answered,   // the server replied (or closed the connection): opening it will not hang
  Unreached,  // no connection could be made (or the text names no display the probe knows):
              // opening it fails, or decides, on its own
  Silent,     // connected, and no reply within the bound
  Aborted,    // `abort_fd` became readable first
};

// The probe's connection to a display that answered, open while this lives. Keep it until the
// X library has opened its own: a server with no other client resets when its last client
// leaves, and a connection made while it resets fails.
class X11ProbeConnection {
 public:
  X11ProbeConnection() = default;
  explicit X11ProbeConnection(int fd) : fd_(fd) {}
  X11ProbeConnection(X11ProbeConnection&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  X11ProbeConnection& operator=(X11ProbeConnection&& o) noexcept;
  X11ProbeConnection(const X11ProbeConnection&) = delete;
  X11ProbeConnection& operator=(const X11ProbeConnection&) = delete;
  ~X11ProbeConnection();
  bool open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct X11ProbeResult {
  X11Probe outcome = X11Probe::Unreached;
  X11ProbeConnection connection;  // open when the display answered and kept its end open
};

// Probes the display `display` (a DISPLAY text: "[protocol/][host]:number[.screen]"). The
// waits end within `bound` of real time (core::Duration::max(): no bound), or at once when
// `abort_fd` (-1: none) becomes readable.
X11ProbeResult probe_x11_display(std::string_view display, core::Duration bound, int abort_fd = -1);

// The X library's own connection is made inside the library, which tells its socket to no one
// until the display has answered; a wait for a display that stops answering there can only be
// ended by shutting that socket down. These find it: the sockets of this process open now (by
// inode), taken before the library connects; and afterwards, the shut-down of every socket of
// this process connected to the display's address that was not open then (the library's: no
// other part of the program connects to the display meanwhile). Answers how many were shut
// down; none for a display text the probe does not know.
std::vector<uint64_t> open_socket_inodes();
size_t shut_down_new_connections(std::string_view display, const std::vector<uint64_t>& open_before);

}  // namespace vedur::os::input
