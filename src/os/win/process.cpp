#include "os/win/process.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "os/kernel/kernel.h"
#include "os/sim/world.h"
#include "os/win/fault.h"

namespace vedur::os::win {

namespace {

using sim::World;
using detail::is_empty;
using detail::is_fail;
using detail::take_fault;

struct ProcessObject final : kernel::Object {
  ProcessObject(uint32_t pid, std::u16string image_path)
      : pid(pid), image_path(std::move(image_path)) {}
  uint32_t pid;
  std::u16string image_path;  // as it was when the process was opened
};

struct SnapshotObject final : kernel::Object {
  std::mutex mutex;
  std::vector<sim::Process> processes;
  size_t next = 0;
};

// Process calls given a handle that is not one of theirs.
std::atomic<uint64_t> g_misuse{0};

// The object of kind T behind a handle; for any other handle the call fails with
// kErrorInvalidHandle and counts as misuse.
template <class T>
std::shared_ptr<T> object_of(Handle h) {
  auto obj = kernel::object_as<T>(h);
  if (!obj) {
    ++g_misuse;
    SetLastError(kErrorInvalidHandle);
  }
  return obj;
}

// The device form of a drive path: "C:\x" -> "\Device\HarddiskVolume3\x".
std::u16string native_form(const std::u16string& path) {
  if (path.size() >= 3 && path[1] == u':' && path[2] == u'\\') {
    const char16_t drive = static_cast<char16_t>(path[0] & ~0x20);
    const std::u16string volume = drive == u'C' ? u"3" : std::u16string(1, static_cast<char16_t>(u'4' + (drive - u'D')));
    return u"\\Device\\HarddiskVolume" + volume + path.substr(2);
  }
  return path;
}

bool fill_entry(const sim::Process& p, ProcessEntry32* entry) {
  std::memset(entry->exe_file, 0, sizeof entry->exe_file);
  const size_t n = std::min<size_t>(p.exe_file.size(), 259);
  std::memcpy(entry->exe_file, p.exe_file.data(), n * sizeof(char16_t));
  entry->process_id = p.pid;
  entry->parent_process_id = p.parent_pid;
  entry->threads = p.threads;
  return true;
}

bool step(Handle snapshot, ProcessEntry32* entry, bool first) {
  if (is_fail(take_fault(first ? "Process32FirstW" : "Process32NextW"))) return false;
  if (!entry || entry->size != sizeof(ProcessEntry32)) {
    SetLastError(kErrorBadLength);
    return false;
  }
  auto snap = object_of<SnapshotObject>(snapshot);
  if (!snap) return false;
  std::lock_guard lock(snap->mutex);
  if (first) snap->next = 0;
  if (snap->next >= snap->processes.size()) {
    SetLastError(kErrorNoMoreFiles);
    return false;
  }
  return fill_entry(snap->processes[snap->next++], entry);
}

}  // namespace

Handle OpenProcess(uint32_t access, bool inherit, uint32_t pid) {
  (void)inherit;
  if (is_fail(take_fault("OpenProcess"))) return Handle{};
  if (pid == 0 || access == 0) {
    SetLastError(kErrorInvalidParameter);
    return Handle{};
  }
  auto p = World::global().process(pid);
  if (!p) {
    SetLastError(kErrorInvalidParameter);
    return Handle{};
  }
  if (p->query_denied) {
    SetLastError(kErrorAccessDenied);
    return Handle{};
  }
  return kernel::open_handle(std::make_shared<ProcessObject>(pid, p->image_path));
}

bool QueryFullProcessImageNameW(Handle process, uint32_t flags, char16_t* buffer, uint32_t* size) {
  auto f = take_fault("QueryFullProcessImageNameW");
  if (is_fail(f)) return false;
  if (!size || !buffer || (flags & ~kProcessNameNative) != 0) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  auto obj = object_of<ProcessObject>(process);
  if (!obj) return false;
  std::u16string path = obj->image_path;
  if (is_empty(f)) path.clear();
  if (path.empty() && !is_empty(f)) {
    // A process whose image cannot be named (the kernel's own).
    SetLastError(kErrorAccessDenied);
    return false;
  }
  if (flags & kProcessNameNative) path = native_form(path);
  if (path.size() + 1 > *size) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  std::memcpy(buffer, path.data(), path.size() * sizeof(char16_t));
  buffer[path.size()] = u'\0';
  *size = static_cast<uint32_t>(path.size());
  return true;
}

bool CloseHandle(Handle handle) {
  if (is_fail(take_fault("CloseHandle"))) return false;
  return kernel::close_handle(handle);
}

Handle CreateToolhelp32Snapshot(uint32_t flags, uint32_t pid) {
  (void)pid;  // process snapshots always list every process
  auto f = take_fault("CreateToolhelp32Snapshot");
  if (is_fail(f)) return kInvalidHandleValue;
  if ((flags & kTh32csSnapProcess) == 0) {
    SetLastError(kErrorInvalidParameter);
    return kInvalidHandleValue;
  }
  auto snap = std::make_shared<SnapshotObject>();
  if (!is_empty(f)) snap->processes = World::global().processes();
  return kernel::open_handle(std::move(snap));
}

bool Process32FirstW(Handle snapshot, ProcessEntry32* entry) { return step(snapshot, entry, true); }

bool Process32NextW(Handle snapshot, ProcessEntry32* entry) { return step(snapshot, entry, false); }

uint32_t GetCurrentProcessId() { return kernel::current_process_id(); }

HandleStats handle_stats() { return {kernel::live_handles(), g_misuse.load()}; }

}  // namespace vedur::os::win
