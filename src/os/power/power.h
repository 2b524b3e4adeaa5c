#pragma once
// Power requests: a process asks the system to stay awake (system and execution requests) or
// to keep the display on, through one request object per reason. Two backends:
//  - simulated (the default): the system keeps the requests, with a count per type, and shows
//    them to tests and the control socket (`requests()`);
//  - login manager (a Linux desktop): each set type holds an inhibitor lock of the system's
//    login manager over D-Bus ("sleep" for system and execution, "idle" for the display), and
//    clearing the type closes its descriptor, which releases it. The bus is the system bus, or
//    the one DBUS_SYSTEM_BUS_ADDRESS names.
// Failures leave their code as the thread's last error (os/win); faults "PowerCreateRequest",
// "PowerSetRequest" and "PowerClearRequest".

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace vedur::os::power {

enum class RequestType : uint32_t {
  DisplayRequired = 0,
  SystemRequired = 1,
  AwayModeRequired = 2,
  ExecutionRequired = 3,
};

inline constexpr uint32_t kPowerRequestContextVersion = 0;
inline constexpr uint32_t kPowerRequestContextSimpleString = 0x1;

struct ReasonContext {
  uint32_t version = 0;
  uint32_t flags = 0;
  std::u16string simple_reason_string;
};

// A request object; 0 is no handle and kInvalidHandle the "invalid handle" value.
using Handle = uintptr_t;
inline constexpr Handle kInvalidHandle = ~Handle{0};

Handle PowerCreateRequest(const ReasonContext* context);
bool PowerSetRequest(Handle request, RequestType type);
bool PowerClearRequest(Handle request, RequestType type);

enum class Backend { Simulated, LoginManager };
void set_backend(Backend backend);
Backend backend();
// The backend a VEDUR_POWER_BACKEND value names: "sim" (or empty) or "logind"; an error for
// another text (the setting then leaves the simulated requests).
Result<Backend> backend_from_setting(std::string_view value);

struct RequestState {
  Handle handle = 0;
  std::string reason;                  // UTF-8
  std::array<uint32_t, 4> counts{};    // sets outstanding, by type
  std::array<int, 4> inhibitor_fds{-1, -1, -1, -1};  // login manager: the held locks
};
// Every request object of the process.
std::vector<RequestState> requests();
// {"backend": "sim"|"logind", "requests": [{"reason", "display", "system", "awayMode",
// "execution"}], "misuse"}.
nlohmann::json describe();
// Calls refused for misuse (an unknown handle, a clear without a set).
uint64_t misuse();
// Forgets every request (tests); held inhibitors are released.
void reset_for_tests();

}  // namespace vedur::os::power
