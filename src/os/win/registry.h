#pragma once
// The registry of the simulated machine (the scenario's "registry" section, World::registry),
// read the way RegGetValueW reads it. Key and value names compare without regard to case, as
// the system compares them (each UTF-16 unit by its upper-case form).

#include <cstdint>

#include "os/win/error.h"

namespace vedur::os::win {

enum class Hkey : uint64_t {};
inline constexpr Hkey kHkeyCurrentUser = static_cast<Hkey>(0x80000001);
inline constexpr Hkey kHkeyLocalMachine = static_cast<Hkey>(0x80000002);

inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

inline constexpr uint32_t kRrfRtRegNone = 0x00000001;
inline constexpr uint32_t kRrfRtRegSz = 0x00000002;
inline constexpr uint32_t kRrfRtRegExpandSz = 0x00000004;
inline constexpr uint32_t kRrfRtRegBinary = 0x00000008;
inline constexpr uint32_t kRrfRtRegDword = 0x00000010;
inline constexpr uint32_t kRrfRtRegMultiSz = 0x00000020;
inline constexpr uint32_t kRrfRtRegQword = 0x00000040;
inline constexpr uint32_t kRrfRtAny = 0x0000FFFF;
inline constexpr uint32_t kRrfNoExpand = 0x10000000;
inline constexpr uint32_t kRrfZeroOnFailure = 0x20000000;

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorUnsupportedType = 1630;

// RegGetValueW: reads value `value` (null or empty: the default value) of `sub_key` (null or
// empty: the key itself) under the root key. Answers a status, never the last error:
//  - kErrorFileNotFound (2): no such key or value;
//  - kErrorUnsupportedType: the value's type is not among the RRF_RT_ bits of `flags`;
//  - kErrorMoreData: `data` is too small; `*data_size` receives the size needed;
//  - kErrorInvalidParameter: no RRF_RT_ bit, RRF_RT_REG_EXPAND_SZ without RRF_NOEXPAND, an
//    unknown root, or `data` without `data_size`;
//  - a "RegGetValueW" fault's code.
// Text values (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) come out NUL-terminated: a stored text
// that lacks its final NUL gets one, which counts in the size. Without RRF_NOEXPAND a
// REG_EXPAND_SZ value is expanded (%NAME% from the environment) and reads as a REG_SZ. With
// `data` null only the size (and type) is answered. `type` and `data_size` may be null.
uint32_t RegGetValueW(Hkey root, const char16_t* sub_key, const char16_t* value, uint32_t flags,
                      uint32_t* type, void* data, uint32_t* data_size);

// ----- writing -------------------------------------------------------------------------------

inline constexpr uint32_t kRegOptionNonVolatile = 0;
inline constexpr uint32_t kRegOptionVolatile = 1;
inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeySetValue = 0x0002;
inline constexpr uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr uint32_t kKeyRead = 0x20019;
inline constexpr uint32_t kKeyWrite = 0x20006;
inline constexpr uint32_t kRegCreatedNewKey = 1;
inline constexpr uint32_t kRegOpenedExistingKey = 2;

// RegCreateKeyExW: opens `sub_key` under the root, making it (and every missing key above it)
// when missing, and answers an open key in *result. `reserved` must be 0; the class and the
// security attributes are not kept. Statuses: kErrorInvalidParameter (an unknown root, no
// sub-key or no result, a reserved value, an unknown option), kErrorAccessDenied (a key under
// HKEY_LOCAL_MACHINE: the program runs without elevation), or a "RegCreateKeyExW" fault's code.
uint32_t RegCreateKeyExW(Hkey root, const char16_t* sub_key, uint32_t reserved, const char16_t* cls,
                         uint32_t options, uint32_t sam, const void* security, Hkey* result,
                         uint32_t* disposition);

// RegSetValueExW: stores `size` bytes of `data` as value `name` (null or empty: the default
// value) of an open key, with the type as given. The key must have been opened with
// KEY_SET_VALUE (kErrorAccessDenied otherwise); an unknown key is kErrorInvalidHandle; a text
// type whose size is odd or whose data is null with a size is kErrorInvalidParameter. A
// "RegSetValueExW" fault fails it.
uint32_t RegSetValueExW(Hkey key, const char16_t* name, uint32_t reserved, uint32_t type,
                        const void* data, uint32_t size);

// RegCloseKey: closes an open key (kErrorInvalidHandle for one that is not open).
uint32_t RegCloseKey(Hkey key);
// Keys opened and not closed yet.
size_t open_registry_keys();

}  // namespace vedur::os::win
