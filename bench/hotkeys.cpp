// The bind listener's handling of one WM_INPUT (read the raw input, track the modifiers, copy
// and match the four binds, pass the message on) against the raw-input read alone
// (GetRawInputData and DefWindowProcW), on key events that match no bind, the common case on a
// desktop. Goal: handling within a small multiple of the read ("ratio"), and no allocation per
// key ("allocs_per_key" must be 0).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "os/input/messages.h"
#include "os/input/raw_input.h"
#include "os/shell/app.h"
#include "os/sim/world.h"
#include "system/hotkeys.h"

namespace {

thread_local uint64_t t_allocs = 0;

}  // namespace

void* operator new(std::size_t n) {
  ++t_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++t_allocs;
  return std::malloc(n ? n : 1);
}
// The allocations above come from malloc, so free is the matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

using namespace vedur;
namespace input = vedur::os::input;

namespace {

intptr_t reference_proc(input::Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (message == input::kWmInput) {
    input::RawInput in;
    uint32_t size = sizeof in;
    benchmark::DoNotOptimize(input::GetRawInputData(static_cast<input::HRawInput>(lparam), input::kRidInput, &in,
                                                    &size, sizeof(input::RawInputHeader)));
    benchmark::DoNotOptimize(in);
  }
  return input::DefWindowProcW(hwnd, message, wparam, lparam);
}

// Binds on keys the benchmark never presses, with the listener settled, then this thread's
// window takes the keyboard's raw input.
input::Hwnd prepare() {
  static input::Hwnd window = [] {
    os::shell::AppHandle none;
    system::parse_bind_and_start_listener(none, system::BindAction::Mute, "Ctrl+Shift+KeyM");
    system::parse_bind_and_start_listener(none, system::BindAction::Deafen, "Alt+F9");
    system::parse_bind_and_start_listener(none, system::BindAction::PushToTalk, "ShiftLeft");
    for (int i = 0; i < 2000; ++i) {
      input::KeyboardRegistration reg;
      if (input::keyboard_registration(&reg) && reg.target == system::listener_window()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    input::wait_until_idle(std::chrono::seconds(10));
    input::WndClassEx wc;
    wc.lpfnWndProc = reference_proc;
    wc.lpszClassName = u"HotkeyBenchWindow";
    input::RegisterClassExW(&wc);
    input::Hwnd w = input::CreateWindowExW(0, u"HotkeyBenchWindow", u"", 0, 0, 0, 0, 0, input::kHwndMessage, 0, {},
                                           nullptr);
    input::RawInputDevice d{1, 6, input::kRidevInputSink, w};
    input::RegisterRawInputDevices(&d, 1, sizeof d);
    // One round first: the calls' first use sets up what they keep for later ones.
    (void)os::sim::World::global().keyboard().play("KeyZ +ControlLeft KeyZ -ControlLeft");
    input::PostQuitMessage(0);
    input::Msg m;
    while (input::GetMessageW(&m, input::Hwnd{}, 0, 0) > 0) system::raw_input_wndproc(w, m.message, m.wParam, m.lParam);
    return w;
  }();
  return window;
}

// Presses and releases ordinary keys (with Ctrl held around some) and takes their WM_INPUT
// messages from this thread's queue without handling them.
std::vector<input::Msg> key_messages(size_t keys) {
  auto& kb = os::sim::World::global().keyboard();
  static const char* const kScript[] = {"KeyQ", "+ControlLeft KeyW -ControlLeft", "KeyE", "Space", "+ShiftRight KeyR -ShiftRight"};
  for (size_t i = 0; i < keys; ++i) (void)kb.play(kScript[i % 5]);
  input::PostQuitMessage(0);
  std::vector<input::Msg> out;
  input::Msg m;
  while (input::GetMessageW(&m, input::Hwnd{}, 0, 0) > 0) out.push_back(m);
  return out;
}

void BM_WmInputAgainstRead(benchmark::State& state) {
  const input::Hwnd window = prepare();
  using clock = std::chrono::steady_clock;
  double handled_ns = 0, read_ns = 0;
  uint64_t messages = 0, allocs = 0;
  for (auto _ : state) {
    std::vector<input::Msg> a = key_messages(64);
    std::vector<input::Msg> b = key_messages(64);
    const uint64_t before = t_allocs;
    auto t0 = clock::now();
    for (const auto& m : a) benchmark::DoNotOptimize(system::raw_input_wndproc(window, m.message, m.wParam, m.lParam));
    auto t1 = clock::now();
    allocs += t_allocs - before;
    for (const auto& m : b) benchmark::DoNotOptimize(reference_proc(window, m.message, m.wParam, m.lParam));
    auto t2 = clock::now();
    handled_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    read_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    messages += a.size();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["ns_per_wm_input"] = handled_ns / static_cast<double>(messages);
  state.counters["ns_per_read"] = read_ns / static_cast<double>(messages);
  state.counters["ratio"] = read_ns > 0 ? handled_ns / read_ns : 0;
  state.counters["allocs_per_key"] = static_cast<double>(allocs) / static_cast<double>(messages);
  if (allocs != 0) state.SkipWithError("the window procedure allocated on keys that match no bind");
  if (input::outstanding_raw_inputs() != 0) state.SkipWithError("a raw input was not released");
}
BENCHMARK(BM_WmInputAgainstRead)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
