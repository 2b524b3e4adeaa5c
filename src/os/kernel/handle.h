#pragma once
// Handles to kernel objects (events, processes, process snapshots): one kind of handle, handed
// out and closed by the kernel's one handle table.

#include <cstdint>

namespace vedur::os::kernel {

struct HandleTag;
using Handle = HandleTag*;
inline const Handle kInvalidHandle = reinterpret_cast<Handle>(~uintptr_t{0});

}  // namespace vedur::os::kernel
