#include "os/power/power.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/text.h"
#include "os/power/logind.h"
#include "os/sim/fault_plan.h"
#include "os/win/error.h"

namespace vedur::os::power {

namespace {

constexpr uint32_t kPowerErrorNotSupported = 50;

struct PowerBooks {
  std::mutex mutex;
  std::map<Handle, RequestState> requests;
  Handle next = 0x7000;
  uint64_t misuse = 0;
};

PowerBooks& power_books() {
  static PowerBooks* b = new PowerBooks();
  return *b;
}

Backend power_initial_backend() {
  const char* env = std::getenv("VEDUR_POWER_BACKEND");
  return env ? backend_from_setting(env).value_or(Backend::Simulated) : Backend::Simulated;
}

std::atomic<Backend>& power_backend_slot() {
  static std::atomic<Backend> b{power_initial_backend()};
  return b;
}

bool power_fail(uint32_t code) {
  win::SetLastError(code);
  return false;
}

// Looks up a request for a set or clear; counts a misuse for a handle that is not one.
RequestState* power_find_locked(PowerBooks& b, Handle h, RequestType type) {
  auto it = b.requests.find(h);
  if (it == b.requests.end()) {
    ++b.misuse;
    win::SetLastError(win::kErrorInvalidHandle);
    return nullptr;
  }
  if (static_cast<uint32_t>(type) > 3) {
    win::SetLastError(win::kErrorInvalidParameter);
    return nullptr;
  }
  return &it->second;
}

// The login manager's lock that stands for a request type ("" for none).
const char* power_inhibit_what(RequestType type) {
  switch (type) {
    case RequestType::SystemRequired:
    case RequestType::ExecutionRequired:
      return "sleep";
    case RequestType::DisplayRequired:
      return "idle";
    default:
      return "";
  }
}

}  // namespace

void set_backend(Backend b) { power_backend_slot() = b; }
Backend backend() { return power_backend_slot(); }

Result<Backend> backend_from_setting(std::string_view value) {
  if (value.empty() || value == "sim") return Backend::Simulated;
  if (value == "logind") return Backend::LoginManager;
  return Errf("VEDUR_POWER_BACKEND must be \"sim\" or \"logind\", not \"{}\"", value);
}

Handle PowerCreateRequest(const ReasonContext* context) {
  auto f = sim::planned("PowerCreateRequest");
  if (f.fail) {
    win::SetLastError(f.code);
    return kInvalidHandle;
  }
  if (f.empty) return 0;
  if (!context || context->version != kPowerRequestContextVersion ||
      context->flags != kPowerRequestContextSimpleString) {
    win::SetLastError(win::kErrorInvalidParameter);
    return kInvalidHandle;
  }
  auto& b = power_books();
  std::lock_guard lock(b.mutex);
  Handle h = b.next;
  b.next += 4;
  RequestState s;
  s.handle = h;
  s.reason = core::utf16_to_utf8_lossy(context->simple_reason_string);
  b.requests.emplace(h, std::move(s));
  return h;
}

bool PowerSetRequest(Handle request, RequestType type) {
  if (auto f = sim::planned("PowerSetRequest")) return f.fail ? power_fail(f.code) : true;
  auto& b = power_books();
  std::lock_guard lock(b.mutex);
  RequestState* s = power_find_locked(b, request, type);
  if (!s) return false;
  const auto i = static_cast<size_t>(type);
  const std::string what = power_inhibit_what(type);
  if (backend() == Backend::LoginManager && !what.empty() && s->counts[i] == 0) {
    auto fd = detail::logind_inhibit(what, s->reason);
    if (!fd) {
      kernel::set_last_error_with_reason(fd.error().code,
                                         fmt::format("logind Inhibit({}): {}", what, fd.error().text));
      return false;
    }
    s->inhibitor_fds[i] = *fd;
  }
  ++s->counts[i];
  return true;
}

bool PowerClearRequest(Handle request, RequestType type) {
  if (auto f = sim::planned("PowerClearRequest")) return f.fail ? power_fail(f.code) : true;
  auto& b = power_books();
  std::lock_guard lock(b.mutex);
  RequestState* s = power_find_locked(b, request, type);
  if (!s) return false;
  const auto i = static_cast<size_t>(type);
  if (s->counts[i] == 0) {
    ++b.misuse;
    return power_fail(win::kErrorInvalidParameter);
  }
  if (--s->counts[i] == 0 && s->inhibitor_fds[i] >= 0) {
    ::close(s->inhibitor_fds[i]);  // releases the lock
    s->inhibitor_fds[i] = -1;
  }
  return true;
}

std::vector<RequestState> requests() {
  auto& b = power_books();
  std::lock_guard lock(b.mutex);
  std::vector<RequestState> out;
  for (const auto& [h, s] : b.requests) out.push_back(s);
  return out;
}

uint64_t misuse() {
  auto& b = power_books();
  std::lock_guard lock(b.mutex);
  return b.misuse;
}

nlohmann::json describe() {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : requests()) {
    list.push_back({{"reason", s.reason},
                    {"display", s.counts[0]},
                    {"system", s.counts[1]},
                    {"awayMode", s.counts[2]},
                    {"execution", s.counts[3]}});
  }
  return {{"backend", backend() == Backend::LoginManager ? "logind" : "sim"},
          {"requests", std::move(list)},
          {"misuse", misuse()}};
}

void reset_for_tests() {
  auto& b = power_books();
  std::lock_guard lock(b.mutex);
  for (auto& [h, s] : b.requests)
    for (int fd : s.inhibitor_fds)
      if (fd >= 0) ::close(fd);
  b.requests.clear();
  b.misuse = 0;
}

// Errors of the login manager's bus as Windows-style codes.
uint32_t detail::inhibit_error_code(const std::string& dbus_error_name) {
  if (dbus_error_name == "org.freedesktop.DBus.Error.AccessDenied" ||
      dbus_error_name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired")
    return win::kErrorAccessDenied;
  return kPowerErrorNotSupported;
}

}  // namespace vedur::os::power
