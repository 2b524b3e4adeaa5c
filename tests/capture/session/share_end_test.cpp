// The one line that tells how a share ended: logged by the last holder of the share's record
// (its own, or of the frame counts it handed out) or by the exit, whichever comes first, and once.

#include "capture/session/share_end.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"

using namespace vedur;
using namespace vedur::capture::session;

namespace {

// The end lines among the log's, of the share whose line says `marker` (other tests' shares may
// be told at an exit too).
std::vector<std::string> end_lines(const test::LogCapture& log, const std::string& marker) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (line.message.find("[NativeCapture] Share ") == 0 && line.message.find(marker) != std::string::npos) {
      out.push_back(line.message);
    }
  }
  return out;
}

}  // namespace

// Each share's line comes once: from its last holder when that lets go before the exit, else from
// the exit (its frames not sent by then counted as still queued at the exit), and then its holder
// letting go after the exit adds nothing, whether that holder is the share's record or its frame
// counts on a network thread still at work.
TEST(ShareEnd, AShareLogsItsEndOnceWhetherItsLastHolderOrTheExitComesFirst) {
  enum class Holder { Record, Counts };
  struct Row {
    const char* name;
    bool began;            // else its set-up failed, for "no encoder"
    Holder last;           // who holds the record last
    bool exit_first;       // the exit logs before the last holder lets go
    bool network_failed;   // its network thread failed with frames still queued
    uint64_t encoded, sent;
    std::string line;
  };
  const Row rows[] = {
      {"let go before the exit", true, Holder::Record, false, false, 7013, 7013,
       "[NativeCapture] Share ended: 7013 frames encoded, 7013 sent, 0 not sent (0 late, 0 behind a full queue, 0 "
       "held back after a lost reference)"},
      {"let go after the exit", true, Holder::Record, true, false, 7014, 7012,
       "[NativeCapture] Share ended: 7014 frames encoded, 7012 sent, 2 not sent (0 late, 0 behind a full queue, 0 "
       "held back after a lost reference, 2 still queued at the exit)"},
      {"its counts let go after the exit", true, Holder::Counts, true, false, 7015, 7010,
       "[NativeCapture] Share ended: 7015 frames encoded, 7010 sent, 5 not sent (0 late, 0 behind a full queue, 0 "
       "held back after a lost reference, 5 still queued at the exit)"},
      {"its counts let go before the exit", true, Holder::Counts, false, false, 7016, 7015,
       "[NativeCapture] Share ended: 7016 frames encoded, 7015 sent, 1 not sent (0 late, 0 behind a full queue, 0 "
       "held back after a lost reference, 1 unaccounted for)"},
      {"its network thread failed, let go before the exit", true, Holder::Counts, false, true, 7018, 7015,
       "[NativeCapture] Share ended: 7018 frames encoded, 7015 sent, 3 not sent (0 late, 0 behind a full queue, 0 "
       "held back after a lost reference, 3 lost with its failed network thread)"},
      {"never began, let go after the exit", false, Holder::Record, true, false, 0, 0,
       "[NativeCapture] Share never began: no encoder 7017"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    test::LogCapture log(core::log::Level::Info);
    const std::string marker = r.began ? std::to_string(r.encoded) + " frames encoded" : "no encoder 7017";
    std::shared_ptr<ShareEnd> end = open_share_end();
    if (r.began) {
      end->began();
    } else {
      end->never_began("no encoder 7017");
    }
    if (r.network_failed) end->network_failed();
    end->frames.encoded.store(r.encoded);
    end->frames.sent.store(r.sent);
    std::shared_ptr<capture::wire::ShareFrameCounts> counts = share_frame_counts(end);
    if (r.last == Holder::Counts) end.reset();
    auto let_go = [&] {
      end.reset();
      counts.reset();
    };
    if (!r.exit_first) let_go();
    EXPECT_EQ(end_lines(log, marker).size(), r.exit_first ? 0u : 1u) << "logged when its last holder lets go, not before";
    log_unfinished_share_ends();
    let_go();
    log_unfinished_share_ends();  // a second exit's look finds nothing owed
    EXPECT_EQ(end_lines(log, marker), std::vector<std::string>{r.line});
  }
}
