#pragma once
// Windows-style errors as the capture, GPU and audio layers report them: the HRESULT of the
// failing call with the message the system attached.

#include <cstdint>
#include <optional>
#include <string>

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
};

// "HRESULT(0x8007000E)".
std::string hresult_text(uint32_t hresult);

inline bool succeeded(int32_t hr) { return hr >= 0; }
inline bool failed(int32_t hr) { return hr < 0; }

}  // namespace vedur::core
