#include "capture/platform/wgc.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "capture/platform/platform_error.h"
#include "capture/platform/target_id.h"
#include "core/log.h"
#include "os/win/monitor.h"

namespace vedur::capture::platform {

namespace {

constexpr const char* kWgcLog = "app_lib::capture::platform::wgc";
constexpr auto kSignalPoll = std::chrono::milliseconds(1);

}  // namespace

uint32_t FrameArrivedSignal::invoke(const gpu::Ref<cap::Direct3D11CaptureFramePool>&) {
  // Counted first, so signals dropped below are counted too.
  if (counter_) counter_->fetch_add(1);
  (void)sender_.try_send(FrameSignal{});
  return 0;
}

uint32_t ItemClosedSignal::invoke(const gpu::Ref<cap::GraphicsCaptureItem>&) {
  std::optional<core::Sender<FrameSignal>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(sender_);
  }
  return 0;  // the sending end is dropped here
}

WinResult<gpu::Ref<cap::GraphicsCaptureItem>> create_capture_item(std::string_view target_id) {
  auto interop = cap::get_capture_item_interop();
  if (!interop) return core::WinErr(interop.error());
  if (!*interop) return core::WinErr(no_interface());
  WinResult<gpu::Ref<cap::GraphicsCaptureItem>> item;
  auto target = parse_target_id(target_id);
  if (!target) {
    const auto kind = target_kind(target_id);
    if (!kind) return core::OwnErr("Unknown target kind");
    return core::OwnErr(*kind == TargetRef::Kind::Window ? "Invalid hwnd" : "Invalid monitor");
  }
  if (target->kind == TargetRef::Kind::Window) {
    item = (*interop)->create_for_window(target->handle);
  } else {
    item = (*interop)->create_for_monitor(target->handle);
  }
  if (!item) return core::WinErr(item.error());
  if (!*item) return core::WinErr(no_object());
  return item;
}

int64_t min_update_interval(uint32_t fps, std::optional<uint32_t> refresh_hz) {
  const double frame_period = 10'000'000.0 / double(fps == 0 ? 1 : fps);
  double interval;
  if (refresh_hz && *refresh_hz >= 2) {
    const double refresh_period = 10'000'000.0 / double(*refresh_hz);
    double n = std::floor(frame_period / refresh_period);
    if (n < 1) n = 1;
    interval = refresh_period * (n - 0.5);
  } else {
    interval = frame_period * 0.5;
  }
  int64_t ticks;
  if (std::isnan(interval)) {
    ticks = 0;
  } else if (interval >= 9.2233720368547758e18) {
    ticks = std::numeric_limits<int64_t>::max();
  } else {
    ticks = static_cast<int64_t>(interval);
  }
  return ticks <= 10'000 ? 10'000 : ticks;
}

WinResult<WgcSession> WgcSession::start(const D3dDevice& device,
                                        const gpu::Ref<cap::GraphicsCaptureItem>& item,
                                        uint32_t fps, std::string_view target_id,
                                        FrameCounter frame_counter) {
  WgcSession s;
  s.item = item;
  auto size = item->size();
  if (!size) return core::WinErr(size.error());

  auto pool = cap::Direct3D11CaptureFramePool::create_free_threaded(
      device.direct3d_device, cap::kPixelFormatB8G8R8A8UIntNormalized, kFramePoolBuffers, *size);
  if (!pool) return core::WinErr(pool.error());
  if (!*pool) return core::WinErr(no_object());
  s.frame_pool = std::move(*pool);

  auto [sender, receiver] = core::channel<FrameSignal>(kFrameSignalCapacity);
  s.frame_signals = std::move(receiver);
  core::Sender<FrameSignal> closed_sender = sender;

  {
    auto arrived = std::make_shared<FrameArrivedSignal>(std::move(sender), std::move(frame_counter));
    auto token = s.frame_pool->add_frame_arrived(arrived);
    if (!token) return core::WinErr(token.error());
  }
  {
    auto closed = std::make_shared<ItemClosedSignal>(std::move(closed_sender));
    auto token = item->add_closed(closed);
    if (!token) return core::WinErr(token.error());
    s.closed_token_ = *token;
  }

  auto session = s.frame_pool->create_capture_session(item);
  if (!session) return core::WinErr(session.error());
  if (!*session) return core::WinErr(no_object());
  s.session = std::move(*session);

  {
    auto s2 = s.session->query_session2();
    if (!s2) return core::WinErr(s2.error());
    if (!*s2) return core::WinErr(no_interface());
    auto cursor = (*s2)->put_is_cursor_capture_enabled(true);
    if (!cursor) return core::WinErr(cursor.error());
  }
  if (auto s3 = s.session->query_session3(); s3 && *s3) {
    (void)(*s3)->put_is_border_required(false);
  }

  s.refresh_hz = monitor_refresh_hz(target_id);
  const int64_t interval = min_update_interval(fps, s.refresh_hz);
  bool interval_set = false;
  if (auto s5 = s.session->query_session5(); s5 && *s5) {
    interval_set = bool((*s5)->put_min_update_interval({interval}));
  }
  if (!interval_set) {
    LOG_INFO(kWgcLog,
             "[NativeCapture] SetMinUpdateInterval unavailable (pre-Win11 build) — WGC delivers at "
             "full rate; loop pacing drops the surplus");
  }

  auto started = s.session->start_capture();
  if (!started) return core::WinErr(started.error());
  s.width = size->width;
  s.height = size->height;
  return s;
}

void WgcSession::set_target_fps(uint32_t fps) {
  const int64_t interval = min_update_interval(fps, refresh_hz);
  auto s5 = session->query_session5();
  WinStatus result;
  if (!s5) {
    result = core::WinErr(s5.error());
  } else if (!*s5) {
    result = core::WinErr(no_interface());
  } else {
    result = (*s5)->put_min_update_interval({interval});
  }
  if (!result) {
    LOG_WARN(kWgcLog,
             "[NativeCapture] WGC refused a {} fps delivery rate ({}); composition stays at full "
             "rate",
             fps, result.error().text());
  }
}

void WgcSession::close() {
  if (session) session->close();
  if (frame_pool) frame_pool->close();
  session.reset();
  frame_pool.reset();
  if (item && closed_token_) item->remove_closed(*closed_token_);
  closed_token_.reset();
}

WgcSession::WgcSession(WgcSession&& other) noexcept
    : frame_signals(std::move(other.frame_signals)),
      refresh_hz(other.refresh_hz),
      session(std::move(other.session)),
      frame_pool(std::move(other.frame_pool)),
      item(std::move(other.item)),
      width(other.width),
      height(other.height),
      closed_token_(std::exchange(other.closed_token_, std::nullopt)) {}

WgcSession& WgcSession::operator=(WgcSession&& other) noexcept {
  if (this != &other) {
    close();
    closed_token_ = std::exchange(other.closed_token_, std::nullopt);
    frame_signals = std::move(other.frame_signals);
    refresh_hz = other.refresh_hz;
    session = std::move(other.session);
    frame_pool = std::move(other.frame_pool);
    item = std::move(other.item);
    width = other.width;
    height = other.height;
  }
  return *this;
}

WgcSession::~WgcSession() { close(); }

gpu::Ref<cap::Direct3D11CaptureFrame> take_latest_frame(
    const gpu::Ref<cap::Direct3D11CaptureFramePool>& frame_pool) {
  gpu::Ref<cap::Direct3D11CaptureFrame> latest;
  while (true) {
    auto next = frame_pool->try_get_next_frame();
    if (!next || !*next) break;  // an error ends the draining too; it is not reported
    latest = std::move(*next);  // the previous frame is released here
  }
  return latest;
}

std::optional<std::pair<int32_t, int32_t>> frame_content_size(
    const gpu::Ref<cap::Direct3D11CaptureFrame>& frame) {
  auto size = frame->content_size();
  if (!size) return std::nullopt;
  return std::pair{size->width < 0 ? 0 : size->width, size->height < 0 ? 0 : size->height};
}

WinResult<gpu::Ref<gpu::Texture2D>> frame_texture(
    const gpu::Ref<cap::Direct3D11CaptureFrame>& frame) {
  auto surface = frame->surface();
  if (!surface) return core::WinErr(surface.error());
  if (!*surface) return core::WinErr(no_object());
  auto access = gpu::query_dxgi_interface_access(*surface);
  if (!access) return core::WinErr(access.error());
  if (!*access) return core::WinErr(no_interface());
  auto texture = (*access)->get_texture();
  if (!texture) return core::WinErr(texture.error());
  if (!*texture) return core::WinErr(no_object());
  return std::move(*texture);
}

std::optional<uint32_t> monitor_refresh_hz(std::string_view target_id) {
  namespace win = os::win;
  auto target = parse_target_id(target_id);
  if (!target) return std::nullopt;
  const win::Hmonitor monitor =
      target->kind == TargetRef::Kind::Window
          ? win::MonitorFromWindow(static_cast<win::Hwnd>(target->handle), win::kMonitorDefaultToNearest)
          : static_cast<win::Hmonitor>(target->handle);
  win::MonitorInfoEx info;
  info.cbSize = sizeof(win::MonitorInfoEx);
  if (!win::GetMonitorInfoW(monitor, &info)) return std::nullopt;
  win::DevMode mode;
  mode.dmSize = sizeof(win::DevMode);
  mode.dmDriverExtra = 0;
  if (!win::EnumDisplaySettingsW(info.szDevice, win::kEnumCurrentSettings, &mode)) {
    return std::nullopt;
  }
  if (mode.dmDisplayFrequency < 2) return std::nullopt;
  return mode.dmDisplayFrequency;
}

SignalWait recv_signal_until(core::Receiver<FrameSignal>& signals, core::Instant deadline,
                             core::Clock& clock) {
  if (&clock == &core::system_clock()) {
    auto got = signals.recv_until(deadline);
    if (got) return SignalWait::Signal;
    return got.error() == core::RecvError::Closed ? SignalWait::Closed : SignalWait::Timeout;
  }
  // Another clock (a test's): look at the channel at every millisecond of that clock.
  for (;;) {
    auto got = signals.try_recv();
    if (got) return SignalWait::Signal;
    if (got.error() == core::RecvError::Closed) return SignalWait::Closed;
    const core::Instant now = clock.now();
    if (now >= deadline) return SignalWait::Timeout;
    clock.sleep_until(std::min(deadline, now + kSignalPoll));
  }
}

}  // namespace vedur::capture::platform
