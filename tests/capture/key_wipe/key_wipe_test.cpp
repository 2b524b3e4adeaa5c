// The SRTP key texts a share is started with never reach the allocator unwiped, whichever way
// the share ends: every heap block the program's C++ code gives back is searched, while a case
// runs, for the two key texts that case handed over. A key text left in a freed block is one a
// later allocation can hand to other code, or a crash dump can show.
//
// The search replaces the program's operator new and delete (this folder is a program of its
// own for that); under AddressSanitizer, whose allocator they would bypass, the cases skip.

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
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
#include "loopback_udp.h"
#include "support/capture_world.h"
#include "support/srtp_keys.h"
#include "support/start_outcome.h"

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

// Searches the `n` bytes of a block about to be freed.
void search_freed_block(const void* p, size_t n) {
  if (p == nullptr || !g_key_search_on.load(std::memory_order_acquire)) return;
  for (const auto& text : g_key_texts) {
    if (::memmem(p, n, text.data(), text.size()) != nullptr) g_key_texts_freed.fetch_add(1);
  }
}

}  // namespace

#if KEY_WIPE_SEARCHES_FREED_BLOCKS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-declarations"
// Blocks come from malloc, so that a delete without its size can still search all of a block.
void* operator new(size_t n) {
  if (void* p = std::malloc(std::max<size_t>(n, 1))) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p, size_t n) noexcept {
  search_freed_block(p, n);
  std::free(p);
}
void operator delete[](void* p, size_t n) noexcept { operator delete(p, n); }
void operator delete(void* p) noexcept { operator delete(p, p == nullptr ? 0 : malloc_usable_size(p)); }
void operator delete[](void* p) noexcept { operator delete(p); }
#pragma GCC diagnostic pop
#endif

namespace vedur::test {
namespace {

using namespace std::chrono_literals;
using namespace capture::session;

// Whether a datagram reaches `fd` within a minute.
bool key_wipe_receives(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 60'000) == 1;
}

class KeyWipe : public CaptureWorld {
 protected:
  KeyWipe() {
    // The share runs on the machine's clock, on the built-in desktop's GPU.
    world().set_clock(nullptr);
    os::sim::Desktop d = world().snapshot();
    d.gpu = os::sim::default_desktop().gpu;
    world().load(d);
  }
  ~KeyWipe() override { ::close(sink_.fd); }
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
    const uint32_t ssrc = next_ssrc_;
    next_ssrc_ += 2;
    return {.target_id = "hwnd:" + std::to_string(kMoving), .ip = "127.0.0.1", .port = sink_.port,
            .ssrc = ssrc, .payload_type = 96, .bitrate_bps = 1'000'000, .max_width = 1920,
            .max_height = 1080, .fps = 30, .codec = "h264", .rtx_ssrc = ssrc + 1, .rtx_pt = 97,
            .srtp_send_key = key_text(0), .srtp_recv_key = key_text(1)};
  }

  // A loopback port for the share's media, read only to see that the share runs.
  vedur_peers::LoopbackUdp sink_ = vedur_peers::open_loopback_udp(false);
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
       [this] { ASSERT_TRUE(key_wipe_receives(sink_.fd)) << "the share runs: " << capture_error().value_or("no error"); }},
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
    (void)test::start_outcome([&](capture::platform::StartAnswer answer) {
      spawn_capture_session(os::shell::AppHandle(), std::move(p),
                            [](ShareStart s) { run_native_capture_thread(std::move(s)); }, std::move(answer));
    });
    if (c.end) c.end();
    // Stops the share if it still runs, and waits for its thread.
    stop_capture_task();
    g_key_search_on.store(false, std::memory_order_release);
    EXPECT_EQ(g_key_texts_freed.load(), 0u) << "key texts freed unwiped";
  }
}

}  // namespace
}  // namespace vedur::test
