#pragma once
// Processes of the simulated desktop, as the process calls report them: opening a process for
// a query, its full image path, process snapshots, and the handles they hand out. Process and
// snapshot handles are the kernel's (os/kernel), counted while open so tests can assert that
// none leak. CloseHandle closes these and every other kernel object; closing a handle twice, or
// one never handed out, is counted as misuse (by the kernel's count, kernel::misuse_count()).

#include <cstdint>

#include "os/win/types.h"

namespace vedur::os::win {

// Null with the last error kErrorInvalidParameter (no such process) or kErrorAccessDenied.
Handle OpenProcess(uint32_t access, bool inherit, uint32_t pid);
// `flags` 0 gives the path as the desktop shows it ("C:\..."), kProcessNameNative the device
// form. `size` holds the buffer's size in units (with room for a NUL) and receives the path's
// length. A buffer too small fails with kErrorInsufficientBuffer.
bool QueryFullProcessImageNameW(Handle process, uint32_t flags, char16_t* buffer, uint32_t* size);
bool CloseHandle(Handle handle);

// kInvalidHandleValue on failure.
Handle CreateToolhelp32Snapshot(uint32_t flags, uint32_t pid);
bool Process32FirstW(Handle snapshot, ProcessEntry32* entry);
bool Process32NextW(Handle snapshot, ProcessEntry32* entry);

uint32_t GetCurrentProcessId();

struct HandleStats {
  uint64_t live = 0;    // kernel handles open now (processes, snapshots, events)
  uint64_t misuse = 0;  // process and snapshot calls given a handle that is not one of theirs
};
HandleStats handle_stats();

}  // namespace vedur::os::win
