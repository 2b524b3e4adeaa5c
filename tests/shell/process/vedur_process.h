#pragma once
// Runs the real vedur binary headless in a private folder tree (HOME, XDG folders, LOCALAPPDATA)
// and talks to it over its control socket, as docs/control-socket.md describes the protocol.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/wait.h"

namespace vedur::testing {

namespace fs = std::filesystem;

// A temporary folder tree for one test; removed at the end.
struct VedurHome {
  VedurHome();
  ~VedurHome();
  fs::path root;
  fs::path local() const { return root / "local"; }
  fs::path runtime() const { return root / "run"; }
  fs::path control_socket() const { return runtime() / "com.vedur.desktop" / "control.sock"; }
  fs::path log_file() const { return local() / "com.vedur.desktop" / "logs" / "vedur.log"; }
  fs::path crash_log() const { return local() / "com.vedur.desktop" / "logs" / "crash.log"; }
};

// What the program's standard descriptors are; by default standard input is /dev/null and
// standard output and error go to files that out() and err() read.
struct Stdio {
  int out_fd = -1;         // this descriptor becomes standard output instead of the file
  bool close_in = false;   // started with standard input closed
  bool close_out = false;  // started with standard output closed
};

class VedurProcess {
 public:
  // Starts the binary with `args` (after the program path) in `home`'s environment plus
  // `extra_env`. A control client of a socket inside `home` watches this process: its waits end
  // as soon as the program has ended (see ControlClient).
  VedurProcess(const VedurHome& home, std::vector<std::string> args,
               std::map<std::string, std::string> extra_env = {}, Stdio stdio = {});
  ~VedurProcess();
  // The exit code; none when it did not end in time (it is killed then).
  std::optional<int> wait(std::chrono::seconds bound = test::kPatience);
  // The exit code (128 + the signal for a signal) once the program has ended; none while it runs.
  std::optional<int> ended();
  // How the program ended and the end of its standard error, for a failure's text; none while
  // it runs.
  std::optional<std::string> end_report();
  // end_report(), or that the program still runs and the end of its standard error.
  std::string state_report();
  // Waits for `pred` as test::eventually does, but stops at once when the program ends first:
  // false then, and the test fails with how it ended and the end of its standard error.
  bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = test::kPatience);
  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }
  const fs::path& home() const { return home_; }

 private:
  // With mutex_ held: reaps the program when it has ended.
  void poll_locked();

  pid_t pid_ = -1;
  fs::path home_;
  fs::path out_path_, err_path_;
  std::mutex mutex_;
  std::optional<int> status_;
  // A client waited the patience for its control socket: wait() does not wait again.
  std::atomic<bool> unanswered_{false};
  friend std::string gave_up_on(const fs::path& socket);
};

// What a control client knows of the program behind its socket: none while it runs (or while
// nothing is known of it), else how it ended, for a failure's text.
using EndProbe = std::function<std::optional<std::string>()>;

// The probe of the programs started (VedurProcess) for the home folder that holds `socket`:
// how they ended once every one of them has ended, none while any runs or when none is known.
EndProbe processes_behind(const fs::path& socket);

// What a client sees of the work of the program behind its socket at one look: a count that
// grows while the program works (its CPU time and the bytes it has read and written), and
// whether one of its threads is running or ready to run right then. On a busy machine a program
// ready to run may wait for a core longer than any bound, its count standing still meanwhile.
struct WorkSeen {
  uint64_t count = 0;
  bool busy = false;
};
// The look of a client at the program's work, none when nothing is known of it. A wait restarts
// its bound whenever the count has grown or the program is seen busy: only a program that sleeps
// (or is stopped) with nothing to show runs out a bound. A program seen busy with its count
// standing still was kept waiting for a core since the look before: a client does not count that
// time as the program's (a program ready to run gets a core in the end, so no wait lasts for ever
// by it).
using WorkProbe = std::function<std::optional<WorkSeen>()>;

// The work of the process `pid` (see WorkSeen): its CPU time in clock ticks (/proc/PID/stat)
// plus the bytes it has read and written (/proc/PID/io), and whether any of its threads is
// running or ready to run (state R in /proc/PID/task/TID/stat); none when the process is not
// there to be read.
std::optional<WorkSeen> work_of(pid_t pid);

// The probe of the work of the programs started (VedurProcess) for the home folder that holds
// `socket`: the sum of their work counts, busy when any of them is, none when none of them is
// known or readable.
WorkProbe work_behind(const fs::path& socket);

// How the programs started for the home folder that holds `socket` are (each one's
// state_report), for a failure's text; empty when none is known.
std::string states_behind(const fs::path& socket);

// Notes that a client waited its whole bound for the program behind `socket`: a later client
// of that socket does not wait again, nor does the program's wait(). Answers states_behind.
std::string gave_up_on(const fs::path& socket);

class ControlClient {
 public:
  // Connects, retrying until the program listens, and reads its greeting; the bound covers both
  // (once it passes, the test fails). Every wait of the client (connect, answer, event, line)
  // also ends as soon as `ended` tells that the program has ended, and a failure then says how
  // it ended. Without a probe, the programs started for the home folder that holds the socket
  // are watched (processes_behind).
  explicit ControlClient(const fs::path& socket, std::chrono::seconds bound = test::kPatience);
  ControlClient(const fs::path& socket, EndProbe ended, std::chrono::seconds bound = test::kPatience);
  ~ControlClient();

  const nlohmann::json& hello() const { return hello_; }
  // Sends one message with a fresh id and waits for its answer line.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  nlohmann::json call_raw(const std::string& cmd, const std::string& body_base64,
                          const nlohmann::json& headers);
  nlohmann::json op(const std::string& op, nlohmann::json fields = nlohmann::json::object());
  // Sends `text` as it is (a line feed is not added) and waits for the line answering `id`
  // (a null id takes an error line, which carries none).
  nlohmann::json send_text(const std::string& text, const nlohmann::json& id);
  // The next event of that name (events seen earlier are kept until asked for).
  std::optional<nlohmann::json> event(const std::string& name,
                                      std::chrono::seconds bound = test::kPatience);
  // Events of that name seen so far, without waiting.
  std::vector<nlohmann::json> events_so_far(const std::string& name);

  // Sends a command without waiting for its answer; answers the message's id.
  int send(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  // Sends `text` as it is (a line feed is not added) without waiting for anything.
  void send_raw(const std::string& text);
  // The next line from the program as it arrives (an answer or an event), for tests that watch
  // the order of answers; none when nothing arrives in time.
  std::optional<nlohmann::json> next_line(std::chrono::seconds bound);

 private:
  nlohmann::json exchange(nlohmann::json message);
  // Sends one message with a fresh id; answers the id.
  int send_message(nlohmann::json message);
  // Writes all of `text`; a failed write fails the test and answers false.
  bool write_all(const std::string& text);
  std::optional<nlohmann::json> read_line(std::chrono::milliseconds bound);
  // How the program ended (remembered once known); none while it runs.
  std::optional<std::string> program_end();
  // " (TEXT)" with how the program ended, or nothing while it runs.
  std::string end_note();
  // Writes how the program ended to the test's output, once.
  void tell_end();

  EndProbe ended_;
  std::optional<std::string> end_;
  bool end_told_ = false;
  int fd_ = -1;
  int next_id_ = 1;
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  nlohmann::json hello_;
  std::deque<nlohmann::json> events_;
};

using test::slurp;

// The value of a control-socket answer, which must be a resolve (a test failure otherwise).
nlohmann::json value(const nlohmann::json& reply);

// Calls every key the permission table admits, without arguments, except those in `skip`;
// answers each key's reply. The keys that end or restart the program or close its window are
// always skipped: tests of their own hold them.
std::map<std::string, nlohmann::json> call_admitted_keys(ControlClient& client,
                                                         const std::vector<std::string>& skip = {});

// Expects of the replies of call_admitted_keys: every key answered, none as a command that is
// not there or not allowed; a key that answers no value in this build on any desktop (the
// modules not built yet, what this desktop has nothing to answer with) refuses with its own
// text, and no other refusal says "not available".
void expect_admitted_keys_answer(const std::map<std::string, nlohmann::json>& replies);

}  // namespace vedur::testing
