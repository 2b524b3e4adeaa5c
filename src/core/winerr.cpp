#include "core/winerr.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

namespace vedur::core {

std::string hresult_text(uint32_t hresult) { return fmt::format("HRESULT(0x{:08X})", hresult); }

std::string WinError::text() const {
  if (message.empty()) return hresult_text(hresult);
  return fmt::format("{} (0x{:08X})", message, hresult);
}

WinError WinError::from(uint32_t hresult) { return {hresult, system_message(hresult)}; }

static std::string builtin_message(uint32_t hresult);

namespace {
// Codes that stand-ins define for their own facilities.
struct Registered {
  std::mutex mutex;
  std::map<uint32_t, std::string> texts;
};
Registered& registered() {
  static auto* r = new Registered();  // outlives static destruction: threads may still ask
  return *r;
}
}  // namespace

void register_system_message(uint32_t hresult, std::string text) {
  Registered& r = registered();
  std::lock_guard lock(r.mutex);
  r.texts[hresult] = std::move(text);
}

std::string system_message(uint32_t hresult) {
  if (std::string builtin = builtin_message(hresult); !builtin.empty()) return builtin;
  Registered& r = registered();
  std::lock_guard lock(r.mutex);
  auto it = r.texts.find(hresult);
  return it == r.texts.end() ? std::string() : it->second;
}

static std::string builtin_message(uint32_t hresult) {
  switch (hresult) {
    case 0x80004001: return "Not implemented";
    case 0x80004002: return "No such interface supported";
    case 0x80004003: return "Invalid pointer";
    case 0x80004004: return "Operation aborted";
    case 0x80004005: return "Unspecified error";
    case 0x8000FFFF: return "Catastrophic failure";
    case 0x80000013: return "The object has been closed.";
    case 0x80040154: return "Class not registered";
    case 0x80070002: return "The system cannot find the file specified.";
    case 0x80070003: return "The system cannot find the path specified.";
    case 0x80070005: return "Access is denied.";
    case 0x800700CB: return "The system could not find the environment option that was entered.";
    case 0x80070006: return "The handle is invalid.";
    case 0x8007000E: return "Not enough memory resources are available to complete this operation.";
    case 0x8007001F: return "A device attached to the system is not functioning.";
    case 0x80070057: return "The parameter is incorrect.";
    case 0x80070490: return "Element not found.";
    case 0x80070008: return "Not enough memory resources are available to process this command.";
    case 0x80070012: return "There are no more files.";
    case 0x80070018: return "The program issued a command but the command length is incorrect.";
    case 0x8007007A: return "The data area passed to a system call is too small.";
    case 0x800703EC: return "Invalid flags.";
    case 0x80070578: return "Invalid window handle.";
    case 0x800705B5: return "Invalid monitor handle.";
    case 0x80070718: return "Not enough quota is available to process this command.";
    case 0x887A0001:
      return "The application made a call that is invalid. Either the parameters of the call or "
             "the state of some object was incorrect.";
    case 0x887A0004:
      return "The specified device interface or feature level is not supported on this system.";
    case 0x887A0005:
      return "The GPU device instance has been suspended. Use GetDeviceRemovedReason to "
             "determine the appropriate action.";
    case 0x887A0006: return "The GPU will not respond to more commands, most likely because of an invalid command passed by the calling application.";
    case 0x887A0007: return "The GPU will not respond to more commands, most likely because some other application submitted invalid commands.";
    case 0x887A002D: return "The application requested an operation that depends on an SDK component that is missing or mismatched.";
    default: return {};
  }
}

}  // namespace vedur::core
