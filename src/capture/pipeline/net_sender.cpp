#include "capture/pipeline/net_sender.h"

#include <algorithm>
#include <cmath>

#include "capture/wire/counters.h"
#include "core/log.h"
#include "core/panic.h"

namespace vedur::capture::pipeline {

namespace {

constexpr std::string_view kChatter = "app_lib::capture::pipeline::net_sender::chatter";
constexpr std::string_view kSetupTarget = "app_lib::capture::session::setup";
constexpr core::Duration kTickPeriod = std::chrono::milliseconds(10);
constexpr core::Duration kInvalidationMemory = std::chrono::seconds(2);
// How long a raised stop flag leaves the session to close the frame channel.
constexpr core::Duration kStopGrace = std::chrono::seconds(1);

// Sorts a NACK list oldest first, counted back from the stream's next sequence number (so
// 65534 and 65535 come before 0 and 1 across a wrap), and removes duplicates.
void sort_oldest_first(std::vector<uint16_t>& list, uint16_t next_seq) {
  auto age = [next_seq](uint16_t seq) { return static_cast<uint16_t>(next_seq - seq); };
  std::sort(list.begin(), list.end(), [&](uint16_t a, uint16_t b) { return age(a) > age(b); });
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

size_t drop_unsent_nacks(std::vector<uint16_t>& list, const StreamSlot& slot) {
  const wire::RtpStream& s = slot.stream;
  // The numbers the stream has used so far.
  const uint64_t used = slot.first_seq ? ((s.seq_cycles << 16) | s.seq) - *slot.first_seq : 0;
  const auto unsent = [&](uint16_t seq) {
    const uint16_t behind = static_cast<uint16_t>(s.seq - seq);
    return behind == 0 || behind >= 0x8000 || behind > used;
  };
  const size_t before = list.size();
  list.erase(std::remove_if(list.begin(), list.end(), unsent), list.end());
  return before - list.size();
}

namespace {

// Counts one more NACK of each listed sequence number still in the main stream's history; the
// third NACK of one number marks its frame as lost for good (once per frame within 2 s).
void count_nacks(NetSender& state, const wire::RtpStream& main, const std::vector<uint16_t>& list) {
  const Instant now = state.clock->now();
  for (uint16_t seq : list) {
    const wire::RtxSlot& slot = main.rtx_history[seq & (wire::kRtxHistorySize - 1)];
    if (!slot.packet || slot.seq != seq) continue;
    if (state.nack_counts.size() >= kNackCountsLimit) state.nack_counts.clear();
    uint8_t& count = state.nack_counts[slot.ext_seq];
    if (count < 255) ++count;
    if (count < 3) continue;
    state.nack_counts.erase(slot.ext_seq);
    auto& recent = state.recent_invalidations;
    recent.erase(std::remove_if(recent.begin(), recent.end(),
                                [&](const auto& r) {
                                  return std::chrono::duration_cast<std::chrono::seconds>(
                                             now - r.second) >= kInvalidationMemory;
                                }),
                 recent.end());
    const bool known = std::any_of(recent.begin(), recent.end(),
                                   [&](const auto& r) { return r.first == slot.frame_ts; });
    if (!known) {
      recent.emplace_back(slot.frame_ts, now);
      state.pending_invalidations.push_back(slot.frame_ts);
    }
  }
}

void log_statistics(NetSender& state, Instant now) {
  const auto e = now - state.window_start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(e).count();
  if (whole < 10 && !(whole >= 2 && state.window_frames == 0)) return;
  const double secs = std::chrono::duration<double>(e).count();
  const auto since_frame =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - state.last_frame_at).count();
  LOG_INFO(kChatter, "[NetSender] tx {} frames / {:.0f} kbps over {:.0f}s, last frame {}ms ago",
           state.window_frames, static_cast<double>(state.window_bytes) * 8.0 / 1000.0 / secs,
           secs, since_frame);
  state.window_start = now;
  state.window_frames = 0;
  state.window_bytes = 0;
}

// Reads the datagrams queued on the main stream's socket into the poll's feedback, at most
// kMaxRtcpDatagramsPerTick of them; the rest wait for the next tick. While media is encrypted,
// only feedback that passes SRTCP verification counts: without a receive context every datagram
// is refused.
void drain_rtcp(NetSender& state, StreamSlot& main, wire::RtcpFeedback& feedback) {
  wire::RtpStream& s = main.stream;
  state.rx_buffer.resize(kRtcpReceiveBuffer);
  for (size_t n = 0; n < kMaxRtcpDatagramsPerTick; ++n) {
    auto got = s.socket->recv(state.rx_buffer);
    if (!got) return;  // an empty queue, or any other receive error, ends the drain
    std::span<const uint8_t> datagram(state.rx_buffer.data(), *got);
    if (!s.srtcp_rx) {
      if (s.srtp) {
        ++feedback.srtcp_failures;
        continue;
      }
      wire::parse_rtcp_compound(datagram, feedback, s.ssrc);
      continue;
    }
    state.rx_work.assign(datagram.begin(), datagram.end());
    auto plain = wire::srtcp_unprotect(*s.srtcp_rx, s.srtcp_replay, state.rx_work);
    if (!plain) {
      ++feedback.srtcp_failures;
      continue;
    }
    wire::parse_rtcp_compound(std::span<const uint8_t>(state.rx_work.data(), *plain), feedback,
                              s.ssrc);
  }
}

struct ThreadBundle {
  NetSender state;
  FrameReceiver frames;
  ControlReceiver control;
  EventSender events;
  core::StopFlag stop;
  std::function<void(const std::string&)> on_failure;
};

}  // namespace

Result<NetSenderHandle> start_net_sender(VideoStream main, std::optional<VideoStream> low,
                                         std::optional<VideoStream> mid,
                                         wire::DelayEstimator estimator, uint32_t main_ssrc,
                                         core::StopFlag stop,
                                         std::function<void(const std::string&)> on_failure,
                                         std::shared_ptr<wire::ShareFrameCounts> frame_counts) {
  if (auto ok = check_net_sender_streams(main, low, mid); !ok) return tl::unexpected(ok.error());
  auto [frames_tx, frames_rx] = core::channel<OutgoingFrame>(kFrameChannelCapacity);
  auto [control_tx, control_rx] = core::channel<SenderControl>(kControlChannelCapacity);
  auto [events_tx, events_rx] = core::channel<RtcpEvent>(kEventChannelCapacity);
  NetSender state = make_net_sender(std::move(main), std::move(low), std::move(mid), std::move(estimator), main_ssrc);
  state.frame_counts = std::move(frame_counts);
  auto bundle = std::make_shared<ThreadBundle>(ThreadBundle{std::move(state), std::move(frames_rx),
                                                            std::move(control_rx), std::move(events_tx), stop,
                                                            std::move(on_failure)});
  auto thread = core::Thread::spawn(
      "net-sender",
      [bundle] {
        ThreadBundle b = std::move(*bundle);
        run_network_thread(std::move(b.state), std::move(b.frames), std::move(b.control),
                           std::move(b.events), std::move(b.stop), b.on_failure);
      },
      core::ThreadOptions{0, stop});
  if (!thread) return Errf("net-sender thread: {}", thread.error());
  return NetSenderHandle{std::move(frames_tx), std::move(control_tx), std::move(events_rx),
                         main_ssrc, std::move(*thread)};
}

std::optional<Status> NetSenderHandle::finish(core::Duration bound) {
  (void)control.try_send(Finish{});  // a full control channel: closing it below ends the loop too
  frames.reset();
  control.reset();
  if (!thread.joinable()) return Status{};
  return thread.join_until(std::chrono::steady_clock::now() + bound);
}

// --- the thread ----------------------------------------------------------------------------------

void run_network_thread(NetSender state, FrameReceiver frames, ControlReceiver control,
                        EventSender events, core::StopFlag stop,
                        const std::function<void(const std::string&)>& on_failure) {
  try {
    run_net_sender(std::move(state), std::move(frames), std::move(control), std::move(events),
                   stop);
  } catch (...) {
    const std::string text = core::report_caught(std::current_exception(), {"net-sender", 0});
    LOG_ERROR(kSetupTarget, "[NativeCapture] Network thread PANICKED: {}", text);
    if (on_failure) on_failure(fmt::format("Network thread panicked: {}", text));
    core::request_stop(stop);
  }
  stop.reset();
}

void run_net_sender(NetSender state, FrameReceiver frames, ControlReceiver control,
                    EventSender events, const core::StopFlag& stop) {
  core::Clock& clock = *state.clock;
  // The ticker also bounds every wait, so a raised stop flag is seen within one period.
  core::Ticker ticker(kTickPeriod, clock);
  core::Select select(clock);
  const size_t frame_source = select.add(frames);
  const size_t control_source = select.add(control);
  const size_t tick_source = select.add(ticker);

  bool draining = false;
  while (!draining) {
    const auto ready = select.wait();
    if (core::stop_requested(stop)) break;  // the frames already made still go out, below
    if (!ready) continue;
    if (*ready == frame_source) {
      auto frame = frames.try_recv();
      if (frame) {
        send_frame_packets(state, std::move(*frame));
        forward_repair_requests(state, events);
      } else if (frame.error() == core::RecvError::Closed) {
        return;
      }
    } else if (*ready == control_source) {
      auto message = control.try_recv();
      if (message) {
        if (std::holds_alternative<Finish>(*message)) {
          draining = true;
        } else {
          apply_control(state, events, *message);
        }
      } else if (message.error() == core::RecvError::Closed) {
        draining = true;
      }
    } else if (*ready == tick_source) {
      ticker.consume(clock.now());
      net_sender_tick(state, events);
    }
  }
  // Finished or stopped: no more RTCP, ticks or events; the frames still queued go out (each
  // one sent, or dropped and counted past its deadline), until the session closes the channel,
  // which it does once its loop has ended. The ticker only bounds the waits here, for the stop
  // flag: a stopped share whose session has not closed the channel within kStopGrace has the
  // channel closed here, the frames queued then sent and those offered later refused (and
  // counted by the session), so that no frame is lost uncounted.
  core::Select tail(clock);
  const size_t tail_frames = tail.add(frames);
  tail.add(ticker);
  std::optional<Instant> stop_seen;
  for (;;) {
    const auto ready = tail.wait();
    if (core::stop_requested(stop)) {
      const Instant now = clock.now();
      if (!stop_seen) stop_seen = now;
      if (now - *stop_seen >= kStopGrace) {
        for (auto& frame : frames.close()) send_frame_packets(state, std::move(frame));
        return;
      }
    }
    if (ready != tail_frames) {
      ticker.consume(clock.now());
      continue;
    }
    auto frame = frames.try_recv();
    if (frame) {
      send_frame_packets(state, std::move(*frame));
    } else if (frame.error() == core::RecvError::Closed) {
      return;
    }
  }
}

void apply_control(NetSender& state, EventSender& events, const SenderControl& message) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, SetRtxBudget>) {
          for (auto& slot : state.streams) {
            if (slot.layer == m.layer) {
              slot.stream.rtx_budget_bps = m.bps;
              break;
            }
          }
        } else if constexpr (std::is_same_v<M, SetPacingRate>) {
          for (auto& slot : state.streams) set_stream_pacing_rate(slot.stream, m.bps);
        } else if constexpr (std::is_same_v<M, StartProbe>) {
          start_probe(state, events, m.target_bps, m.cluster_id);
        }
      },
      message);
}

void forward_repair_requests(NetSender& state, EventSender& events) {
  for (uint32_t ssrc : std::exchange(state.pending_repairs, {})) {
    forward_rtcp_event(state, events, KeyframeRequest{ssrc});
  }
}

void net_sender_tick(NetSender& state, EventSender& events) {
  auto& counters = wire::capture_counters();
  forward_repair_requests(state, events);
  log_statistics(state, state.clock->now());

  wire::RtcpFeedback feedback;
  for (const auto& slot : state.streams) {
    if (slot.layer != 0) feedback.rung_feedback.push_back({{}, slot.stream.ssrc, false});
  }
  StreamSlot* main = main_slot(state);
  if (!main) return;

  drain_rtcp(state, *main, feedback);
  if (feedback.srtcp_failures > 0) counters.srtp_drop += feedback.srtcp_failures;

  if (feedback.keyframe_requested) {
    counters.pli += 1;
    forward_rtcp_event(state, events, KeyframeRequest{state.main_ssrc});
  }

  // Main stream NACKs: only of packets already sent count, as loss and for repair.
  state.nacks_unsent += drop_unsent_nacks(feedback.nacks, *main);
  sort_oldest_first(feedback.nacks, main->stream.seq);
  counters.nack += feedback.nacks.size();
  count_nacks(state, main->stream, feedback.nacks);
  const wire::NackOutcome outcome = wire::handle_nack(main->stream, feedback.nacks);
  counters.rtx_bytes += outcome.rtx_bytes;
  if (outcome.rtx_dropped > 0) {
    const uint64_t before = state.rtx_dropped_total;
    const uint64_t n = outcome.rtx_dropped;
    state.rtx_dropped_total += n;
    if (before == 0 || state.rtx_dropped_total % 512 < n) {
      LOG_WARN(kNetSenderLog,
               "[NativeCapture] RTX budget exceeded — dropped {} NACKed seq(s) this poll ({} "
               "total); receiver re-NACKs what it still needs",
               n, state.rtx_dropped_total);
    }
  }

  // Rungs.
  for (auto& rung : feedback.rung_feedback) {
    if (rung.keyframe_requested) {
      counters.pli += 1;
      forward_rtcp_event(state, events, KeyframeRequest{rung.ssrc});
    }
    if (rung.nacks.empty()) continue;
    StreamSlot* target = nullptr;
    for (auto& slot : state.streams) {
      if (slot.stream.ssrc == rung.ssrc) {
        target = &slot;
        break;
      }
    }
    if (!target) continue;
    state.nacks_unsent += drop_unsent_nacks(rung.nacks, *target);
    sort_oldest_first(rung.nacks, target->stream.seq);
    counters.nack += rung.nacks.size();
    counters.rtx_bytes += wire::handle_nack(target->stream, rung.nacks).rtx_bytes;
  }

  if (!feedback.twcc.empty()) update_delay_estimate(state, events, feedback.twcc);
  if (state.probe) {
    if (!feedback.twcc.empty()) mark_probe_packets(state, feedback.twcc);
    evaluate_probe(state, events);
  }

  if (feedback.fraction_lost) {
    forward_rtcp_event(state, events, FractionLost{*feedback.fraction_lost});
  }

  for (auto& slot : state.streams) {
    if (slot.carried_frame) wire::send_sender_report(slot.stream);
  }

  if (!state.pending_invalidations.empty()) {
    forward_rtcp_event(state, events, Invalidate{std::exchange(state.pending_invalidations, {})});
  }
}

}  // namespace vedur::capture::pipeline
