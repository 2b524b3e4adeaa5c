// Keep-awake levels over the power requests: the transitions, every failure row, and the login
// manager's inhibitor locks through a fake manager on a private bus.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/power/power.h"
#include "os/sim/fault_plan.h"
#include "os/win/error.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/wait.h"
#include "system/keep_awake.h"

using namespace vedur;
namespace power = vedur::os::power;
using power::RequestType;

namespace {

// Set counts by type: display, system, away mode, execution.
using Counts = std::array<uint32_t, 4>;

Counts awake_counts() {
  auto all = power::requests();
  if (all.empty()) return {};
  EXPECT_EQ(all.size(), 1u) << "one power request for the process";
  return all[0].counts;
}

Counts counts_for(const std::string& level) {
  if (level == "display") return {1, 1, 0, 1};
  if (level == "system") return {0, 1, 0, 1};
  return {0, 0, 0, 0};
}

class KeepAwake : public ::testing::Test {
 protected:
  void SetUp() override {
    os::sim::FaultPlan::global().reset();
    power::reset_for_tests();
    system::reset_keep_awake_for_tests();
    power::set_backend(power::Backend::Simulated);
  }
  void TearDown() override {
    EXPECT_EQ(power::misuse(), 0u);
    os::sim::FaultPlan::global().reset();
    power::reset_for_tests();
    system::reset_keep_awake_for_tests();
    power::set_backend(power::Backend::Simulated);
  }
  static uint64_t calls(const char* name) { return os::sim::FaultPlan::global().calls(name); }
};

}  // namespace

TEST_F(KeepAwake, TransitionsMakeOnlyTheCallsThatChangeSomething) {
  test::LogCapture logs;
  // "none" first: success, no request, no line.
  ASSERT_TRUE(system::set_keep_awake("none"));
  EXPECT_TRUE(power::requests().empty());
  EXPECT_EQ(calls("PowerCreateRequest"), 0u);
  EXPECT_TRUE(logs.matching("keep-awake").empty());

  struct Step {
    const char* level;
    uint64_t sets, clears;  // calls this step makes
  };
  const Step steps[] = {
      {"system", 2, 0},  {"display", 1, 0}, {"system", 0, 1}, {"system", 0, 0},
      {"none", 0, 2},    {"none", 0, 0},    {"display", 3, 0}, {"none", 0, 3},
  };
  for (const auto& s : steps) {
    const uint64_t sets = calls("PowerSetRequest"), clears = calls("PowerClearRequest");
    ASSERT_TRUE(system::set_keep_awake(s.level)) << s.level;
    EXPECT_EQ(calls("PowerSetRequest") - sets, s.sets) << s.level;
    EXPECT_EQ(calls("PowerClearRequest") - clears, s.clears) << s.level;
    EXPECT_EQ(awake_counts(), counts_for(s.level)) << s.level;
  }
  // One request object all along, with the reason.
  EXPECT_EQ(calls("PowerCreateRequest"), 1u);
  ASSERT_EQ(power::requests().size(), 1u);
  EXPECT_EQ(power::requests()[0].reason, "Vedur voice session");
  // Every applied level is logged, a repeated one too.
  auto lines = logs.messages("app_lib::system::power");
  std::vector<std::string> want;
  for (const auto& s : steps) want.push_back(std::string("[Power] keep-awake \u2192 ") + s.level);
  EXPECT_EQ(lines, want);
}

TEST_F(KeepAwake, UnknownLevelTouchesNothing) {
  ASSERT_TRUE(system::set_keep_awake("display"));
  const uint64_t before = calls("PowerSetRequest") + calls("PowerClearRequest");
  for (const char* bad : {"Display", "", "none ", "SYSTEM", "off"}) {
    auto r = system::set_keep_awake(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("unknown keep-awake level '") + bad + "'");
  }
  EXPECT_EQ(calls("PowerSetRequest") + calls("PowerClearRequest"), before);
  EXPECT_EQ(awake_counts(), counts_for("display"));
}

TEST_F(KeepAwake, CreateFailureLeavesNoStateAndIsRetried) {
  struct Row {
    os::sim::FaultKind kind;
    const char* want;
  };
  const Row rows[] = {
      {os::sim::FaultKind::Fail, "PowerCreateRequest: "},
      {os::sim::FaultKind::Empty, "PowerCreateRequest: "},
  };
  for (const auto& row : rows) {
    SetUp();
    os::sim::FaultPlan::global().add({.call = "PowerCreateRequest", .kind = row.kind, .code = 5, .times = 1});
    auto r = system::set_keep_awake("system");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(row.want, 0), 0u) << r.error();
    if (row.kind == os::sim::FaultKind::Fail) {
      EXPECT_NE(r.error().find("0x80070005"), std::string::npos) << r.error();
    }
    EXPECT_TRUE(power::requests().empty());
    // The next call tries again and succeeds.
    ASSERT_TRUE(system::set_keep_awake("system"));
    EXPECT_EQ(awake_counts(), counts_for("system"));
  }
}

TEST_F(KeepAwake, SetOrClearFailureStopsAtTheFailingType) {
  struct Row {
    const char* from;
    const char* to;
    const char* call;
    uint64_t nth;
    const char* error;
    Counts after;
  };
  const Row rows[] = {
      {"none", "system", "PowerSetRequest", 1, "power request POWER_REQUEST_TYPE(1) (true): ", {0, 0, 0, 0}},
      {"none", "system", "PowerSetRequest", 2, "power request POWER_REQUEST_TYPE(3) (true): ", {0, 1, 0, 0}},
      {"none", "display", "PowerSetRequest", 3, "power request POWER_REQUEST_TYPE(0) (true): ", {0, 1, 0, 1}},
      {"system", "display", "PowerSetRequest", 1, "power request POWER_REQUEST_TYPE(0) (true): ", {0, 1, 0, 1}},
      {"display", "none", "PowerClearRequest", 1, "power request POWER_REQUEST_TYPE(1) (false): ", {1, 1, 0, 1}},
      {"display", "none", "PowerClearRequest", 2, "power request POWER_REQUEST_TYPE(3) (false): ", {1, 0, 0, 1}},
      {"display", "none", "PowerClearRequest", 3, "power request POWER_REQUEST_TYPE(0) (false): ", {1, 0, 0, 0}},
      {"display", "system", "PowerClearRequest", 1, "power request POWER_REQUEST_TYPE(0) (false): ", {1, 1, 0, 1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.from) + " -> " + row.to + ", " + row.call + " #" + std::to_string(row.nth));
    SetUp();
    if (std::string(row.from) != "none") {
      ASSERT_TRUE(system::set_keep_awake(row.from));
    } else {
      // The request object exists already: a level was set and dropped before.
      ASSERT_TRUE(system::set_keep_awake("system"));
      ASSERT_TRUE(system::set_keep_awake("none"));
    }
    os::sim::FaultPlan::global().reset();
    os::sim::FaultPlan::global().add({.call = row.call, .code = 87, .nth = row.nth});
    auto r = system::set_keep_awake(row.to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(row.error, 0), 0u) << r.error();
    EXPECT_NE(r.error().find("0x80070057"), std::string::npos) << r.error();
    EXPECT_EQ(awake_counts(), row.after);
    // The cached flags still match the request: the retry makes exactly the missing calls.
    os::sim::FaultPlan::global().reset();
    ASSERT_TRUE(system::set_keep_awake(row.to));
    EXPECT_EQ(awake_counts(), counts_for(row.to));
    EXPECT_EQ(power::misuse(), 0u);
  }
}

// ----- the login manager backend, against a fake manager on a private bus ---------------------

namespace {

using test::PeerProcess;

class LoginManagerPeer : public KeepAwake {
 protected:
  void SetUp() override {
    KeepAwake::SetUp();
    const char* py = "/usr/bin/python3";
    if (access("/usr/bin/dbus-daemon", X_OK) != 0 || access(py, X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import dbus, gi' </dev/null 2>/dev/null") != 0) {
      GTEST_SKIP() << "no dbus-daemon or python3-dbus: the fake login manager cannot run";
    }
    ASSERT_TRUE(bus_.start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}));
    auto address = bus_.line();
    ASSERT_TRUE(address) << "dbus-daemon printed no address";
    address_ = *address;
    ASSERT_TRUE(peer_.start({py, VEDUR_FIXTURES "/../peers/fake_logind.py", address_}));
    ASSERT_EQ(peer_.line(), std::optional<std::string>("ready"));
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    power::set_backend(power::Backend::LoginManager);
  }
  void TearDown() override {
    KeepAwake::TearDown();
    if (saved_) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }
  PeerProcess bus_, peer_;
  std::string address_;
  std::optional<std::string> saved_;
};

}  // namespace

TEST_F(KeepAwake, WithoutASystemBusTheLoginManagersFailureSaysWhy) {
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vedur-system-bus", 1);
  power::set_backend(power::Backend::LoginManager);
  auto r = system::set_keep_awake("system");
  ASSERT_FALSE(r);
  // The bus's own words reach the page, not a bare code.
  EXPECT_EQ(r.error().rfind("power request POWER_REQUEST_TYPE(1) (true): logind Inhibit(sleep): connect: ", 0), 0u)
      << r.error();
  EXPECT_NE(r.error().find("/nonexistent/vedur-system-bus"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().substr(r.error().size() - 13), " (0x80070032)") << r.error();
  EXPECT_EQ(awake_counts(), Counts{});
  // The reason belongs to that failure alone: a later failure with the same code does not
  // borrow it.
  os::win::SetLastError(50);
  EXPECT_EQ(os::win::last_win_error().text(), "HRESULT(0x80070032)");
  if (saved) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

TEST_F(LoginManagerPeer, LevelsHoldAndReleaseInhibitorLocks) {
  ASSERT_TRUE(system::set_keep_awake("system"));
  EXPECT_EQ(peer_.line(), "inhibit 1 sleep Vedur block Vedur voice session");
  EXPECT_EQ(peer_.line(), "inhibit 2 sleep Vedur block Vedur voice session");
  ASSERT_TRUE(system::set_keep_awake("display"));
  EXPECT_EQ(peer_.line(), "inhibit 3 idle Vedur block Vedur voice session");
  // Dropping the display: the manager sees its descriptor end.
  ASSERT_TRUE(system::set_keep_awake("system"));
  EXPECT_EQ(peer_.line(), "released 3 idle");
  ASSERT_TRUE(system::set_keep_awake("none"));
  std::vector<std::string> released{*peer_.line(), *peer_.line()};
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<std::string>{"released 1 sleep", "released 2 sleep"}));
  const auto held = power::requests();
  ASSERT_EQ(held.size(), 1u);
  for (int fd : held[0].inhibitor_fds) EXPECT_EQ(fd, -1);
  EXPECT_EQ(peer_.line(std::chrono::milliseconds(200)), std::nullopt) << "nothing else happened";
}

TEST_F(LoginManagerPeer, RefusedLockIsAnErrorAndNothingIsHeld) {
  // No manager on the bus: the name is unknown.
  peer_.stop();
  auto r = system::set_keep_awake("system");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("power request POWER_REQUEST_TYPE(1) (true): ", 0), 0u) << r.error();
  EXPECT_EQ(awake_counts(), Counts{});
}
