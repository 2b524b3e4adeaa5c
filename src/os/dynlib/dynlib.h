#pragma once
// Loading libraries by name at run time, as LoadLibraryW and GetProcAddress do, for the
// hardware encoder runtimes the program loads from the driver ("nvEncodeAPI64.dll",
// "amfrt64.dll").
//
// A name is resolved only through the name map, never by a search path: each entry gives the
// absolute path of a shared object (our stand-in runtimes, whose build paths the build writes
// in) and, for a runtime of the GPU's driver, which runtime of the hardware profile installs
// it. A name that is not in the map, an entry that is not absolute, a file that is missing or
// a runtime the profile does not install fails as a module that is not found. The library is
// then really loaded (dlopen, RTLD_NOW | RTLD_LOCAL) and, when it exports
// "VedurRuntimeAttach", handed the host table (host_abi.h) before the load returns.
//
// Failures leave the thread's last error (kernel::get_last_error): 126 for a module not found,
// 127 for a procedure not found, 193 for a file that is no loadable library and 1114 for a
// library that refused its host. The fault plan can fail "LoadLibraryW" and "GetProcAddress"
// as a whole or for one name: "LoadLibraryW(nvEncodeAPI64.dll)",
// "GetProcAddress(NvEncodeAPICreateInstance)".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vedur::os::dynlib {

inline constexpr uint32_t kErrorModNotFound = 126;
inline constexpr uint32_t kErrorProcNotFound = 127;
inline constexpr uint32_t kErrorBadExeFormat = 193;
inline constexpr uint32_t kErrorDllInitFailed = 1114;

// Which part of the simulated machine installs a library.
enum class Installed {
  Always,     // a library of the machine itself
  WithNvenc,  // present when the hardware profile's NVENC runtime is
  WithAmf,    // present when the hardware profile's AMF runtime is
};

struct MapEntry {
  std::string path;
  Installed installed = Installed::Always;
  bool operator==(const MapEntry&) const = default;
};

// The map, keyed by name; names compare without regard to ASCII case, as file names do. It
// starts as the build's map (the stand-in runtimes); tests change it.
void map_library(std::string_view name, MapEntry entry);
void unmap_library(std::string_view name);
std::optional<MapEntry> mapped_library(std::string_view name);
// Back to the build's map.
void reset_library_map();
std::map<std::string, MapEntry> library_map();

// A loaded module (the HMODULE of the platform); null for none.
struct ModuleRecord;
using Module = ModuleRecord*;

// LoadLibraryW: the module, or null with the last error set. Loading a loaded library again
// answers the same module and counts one more reference.
Module load_library(const char16_t* name);
// GetProcAddress: the exported symbol, or null with the last error set.
void* get_proc_address(Module module, const char* name);
// FreeLibrary: drops one reference; the last one unloads the library. An unknown module fails
// with the invalid-handle error and counts as misuse.
bool free_library(Module module);

// Modules loaded now, and calls that used a module that was not loaded.
size_t loaded_modules();
uint64_t misuse_count();

}  // namespace vedur::os::dynlib
