#pragma once
// The exit's watchdog. An exit is carried out by the event loop: it takes the request, winds the
// application down and returns, and the program's last steps end the process by the exit's
// deadline. A loop busy with one long piece of work takes the request only when that work is
// done, however long that is. The watchdog is armed when the exit is asked for, with the instant
// by which the process must have ended; when the exit's own path has not come back by then (it
// claims the end once the loop has returned and the backend is shut down), the watchdog's thread
// ends the process itself. One thread per exit, started when the exit is asked for.

#include <functional>
#include <memory>

#include "core/clock.h"
#include "core/result.h"

namespace vedur::os::shell {

class ExitWatchdog {
 public:
  // Ends the process (in the program; a test's records that it ran). Called on the watchdog's
  // thread once the deadline has passed with the end unclaimed.
  using Ending = std::function<void()>;

  explicit ExitWatchdog(core::Clock& clock);
  // Lets go of an armed watchdog without ending anything (it is not waited for).
  ~ExitWatchdog();
  ExitWatchdog(const ExitWatchdog&) = delete;
  ExitWatchdog& operator=(const ExitWatchdog&) = delete;

  // Arms it for an exit that must have ended by `deadline` on the clock. The first arming holds
  // until it is disarmed: an exit keeps one deadline, and later requests change nothing. Fails
  // when its thread cannot start (the exit counts as asked for all the same).
  Status arm(core::Instant deadline, Ending ending);
  // The exit was kept from going ahead: nothing ends, and the next request arms it anew.
  void disarm();
  // The exit's own path ends the process from here on. False when the watchdog has begun to end
  // it already (its ending runs; the caller is to wait for it); true otherwise, and from then on
  // the watchdog does nothing.
  bool claim();

  // Whether an exit is asked for: armed and not disarmed (claimed or not). Safe on any thread.
  bool armed() const;
  // Whether the watchdog has begun to end the process.
  bool fired() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vedur::os::shell
