// The SRTP key texts a share is started with never reach the allocator unwiped, whichever way
// the share ends: every heap block the program's C++ code gives back is searched, while a case
// runs, for the two key texts that case handed over. A key text left in a freed block is one a
// later allocation can hand to other code, or a crash dump can show.
//
// The search replaces the program's operator new and delete (this folder is a program of its
// own for that); under AddressSanitizer, whose allocator they would bypass, the cases skip.

#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include "capture/session/capture_session.h"
#include "capture/session/commands.h"
#include "capture/session/slots.h"
#include "core/base64.h"
#include "support/capture_world.h"
#include "support/srtp_keys.h"

#if defined(__SANITIZE_ADDRESS__)
#define KEY_WIPE_SEARCHES_FREED_BLOCKS 0
#else
#define KEY_WIPE_SEARCHES_FREED_BLOCKS 1
#endif

namespace {

constexpr size_t kKeyTextLength = 40;  // base64 of 30 bytes

// The texts searched for, in static storage: the search itself must not allocate.
std::atomic<bool> g_key_search_on{false};
std::array<std::array<char, kKeyTextLength>, 2> g_key_texts{};
std::atomic<uint64_t> g_key_texts_freed{0};

void search_freed_block(void* p) {
  if (p == nullptr || !g_key_search_on.load(std::memory_order_acquire)) return;
  const size_t n = malloc_usable_size(p);
  for (const auto& text : g_key_texts) {
    if (::memmem(p, n, text.data(), text.size()) != nullptr) g_key_texts_freed.fetch_add(1);
  }
}

}  // namespace

#if KEY_WIPE_SEARCHES_FREED_BLOCKS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-declarations"
void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept {
  search_freed_block(p);
  std::free(p);
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop
#endif

namespace vedur::test {
namespace {

using namespace std::chrono_literals;
using namespace capture::session;

// A loopback UDP port for the share's media, read only to see that the share runs.
class KeyWipeSink {
 public:
  KeyWipeSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~KeyWipeSink() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // Whether a datagram arrives within a minute.
  bool receives() {
    const auto until = std::chrono::steady_clock::now() + 60s;
    char buf[2048];
    while (std::chrono::steady_clock::now() < until) {
      if (::recv(fd_, buf, sizeof buf, 0) > 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class KeyWipe : public CaptureWorld {
 protected:
  KeyWipe() {
    // The share runs on the machine's clock, on the built-in desktop's GPU.
    world().set_clock(nullptr);
    os::sim::Desktop d = world().snapshot();
    d.gpu = os::sim::default_desktop().gpu;
    world().load(d);
  }
  void SetUp() override {
    if (!KEY_WIPE_SEARCHES_FREED_BLOCKS) GTEST_SKIP() << "the sanitizer's allocator is not searched";
  }

  // Key texts of their own for each case; written into the searched texts, and handed over as
  // the only heap copies.
  void new_keys() {
    ++seed_;
    for (size_t i = 0; i < 2; ++i) {
      const std::string text = core::base64_encode(master_key(uint8_t(seed_ * 2 + i)));
      ASSERT_EQ(text.size(), kKeyTextLength);
      std::memcpy(g_key_texts[i].data(), text.data(), kKeyTextLength);
    }
  }
  static std::string key_text(size_t i) { return std::string(g_key_texts[i].data(), kKeyTextLength); }

  // The start arguments of a share of the moving window with the case's keys.
  CaptureStartParams params() {
    CaptureStartParams p;
    p.target_id = "hwnd:" + std::to_string(kMoving);
    p.ip = "127.0.0.1";
    p.port = sink_.port();
    p.ssrc = next_ssrc_++;
    p.payload_type = 96;
    p.bitrate_bps = 1'000'000;
    p.max_width = 1920;
    p.max_height = 1080;
    p.fps = 30;
    p.codec = "h264";
    p.rtx_ssrc = next_ssrc_++;
    p.rtx_pt = 97;
    p.srtp_send_key = key_text(0);
    p.srtp_recv_key = key_text(1);
    return p;
  }

  KeyWipeSink sink_;
  uint8_t seed_ = 100;
  inline static uint32_t next_ssrc_ = 0x4B57'0001;
};

// Each case starts a share with its keys through the start command's own path and lets it end
// its way; then no freed block may hold either key text.
TEST_F(KeyWipe, NoWayAShareEndsLeavesAKeyTextInFreedMemory) {
  struct Case {
    const char* name;
    std::function<void(CaptureStartParams&)> arrange;
    // After the start: what ends the share (it ends by itself when empty).
    std::function<void()> end;
  };
  const Case cases[] = {
      {"the start is refused before a thread exists", [](CaptureStartParams& p) { p.port = 0; }, {}},
      {"the target cannot be captured", [](CaptureStartParams& p) { p.target_id = "hwnd:1"; }, {}},
      {"no encode size fits the target",
       [](CaptureStartParams& p) { p.max_width = p.max_height = 0; }, {}},
      {"the network step refuses a key", [](CaptureStartParams& p) { p.srtp_recv_key = "not a key"; }, {}},
      {"a share that runs until it is stopped", [](CaptureStartParams&) {},
       [this] { ASSERT_TRUE(sink_.receives()) << "the share runs: " << capture_error().value_or("no error"); }},
  };
  // The search itself: a copy let go unwiped is found.
  new_keys();
  g_key_texts_freed.store(0);
  g_key_search_on.store(true, std::memory_order_release);
  { const std::string copy = key_text(1); }
  g_key_search_on.store(false, std::memory_order_release);
  ASSERT_EQ(g_key_texts_freed.load(), 1u);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_keys();
    CaptureStartParams p = params();
    c.arrange(p);
    g_key_texts_freed.store(0);
    g_key_search_on.store(true, std::memory_order_release);
    (void)spawn_capture_session(os::shell::AppHandle(), std::move(p),
                                [](ShareStart s) { run_native_capture_thread(std::move(s)); });
    if (c.end) c.end();
    // Stops the share if it still runs, and waits for its thread.
    stop_capture_task();
    g_key_search_on.store(false, std::memory_order_release);
    EXPECT_EQ(g_key_texts_freed.load(), 0u) << "key texts freed unwiped";
  }
}

}  // namespace
}  // namespace vedur::test
