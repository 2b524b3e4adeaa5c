#pragma once
// Windows-style errors as the capture, GPU and audio layers report them: the HRESULT of the
// failing call with the message the system attached.

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace vedur::core {

// The code the program's own checks in those layers use.
inline constexpr uint32_t kOwnCheckHresult = 0xFFFFFFFF;

struct WinError {
  uint32_t hresult = 0;
  // The system's message for the code; empty when the system has none.
  std::string message;

  // "{message} (0x8007000E)", or "HRESULT(0x8007000E)" when there is no message.
  std::string text() const;

  static WinError own(std::string message) { return {kOwnCheckHresult, std::move(message)}; }
  // The error of a failed call: the code with the system's message for it (none when the
  // system has no message for that code).
  static WinError from(uint32_t hresult);

  bool operator==(const WinError&) const = default;
};

// A value or the Windows error of the call that failed.
template <class T>
using WinResult = tl::expected<T, WinError>;
using WinStatus = WinResult<void>;

inline tl::unexpected<WinError> WinErr(WinError e) { return tl::unexpected<WinError>(std::move(e)); }
inline tl::unexpected<WinError> WinErr(uint32_t hresult) { return WinErr(WinError::from(hresult)); }
inline tl::unexpected<WinError> OwnErr(std::string message) {
  return WinErr(WinError::own(std::move(message)));
}

// "HRESULT(0x8007000E)".
std::string hresult_text(uint32_t hresult);

// The system's message text for the codes the platform layer produces; empty for others.
std::string system_message(uint32_t hresult);
// Adds the message of a code that a stand-in defines for its own facility.
void register_system_message(uint32_t hresult, std::string text);

inline bool succeeded(int32_t hr) { return hr >= 0; }
inline bool failed(int32_t hr) { return hr < 0; }

}  // namespace vedur::core
