#include "os/dynlib/dynlib.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/text.h"
#include "core/winerr.h"
#include "os/dynlib/host_abi.h"
#include "os/encoders/soft/frame.h"
#include "os/gpu/device.h"
#include "os/gpu/texture.h"
#include "os/kernel/error.h"
#include "os/kernel/kernel.h"
#include "os/sim/fault_plan.h"
#include "os/sim/world.h"

namespace vedur::os::dynlib {

struct ModuleRecord {
  void* handle = nullptr;
  link_map* map = nullptr;  // the loaded object, to tell its own symbols from its dependencies'
  std::string path;
  uint64_t references = 0;
};

namespace {

constexpr const char* kLog = "app_lib::os::dynlib";

// The build's map: the stand-in runtimes, at the paths the build gave them.
std::map<std::string, MapEntry> build_map() {
  std::map<std::string, MapEntry> m;
#ifdef VEDUR_NVENC_RUNTIME_PATH
  m["nvencodeapi64.dll"] = {VEDUR_NVENC_RUNTIME_PATH, Installed::WithNvenc};
#endif
#ifdef VEDUR_AMF_RUNTIME_PATH
  m["amfrt64.dll"] = {VEDUR_AMF_RUNTIME_PATH, Installed::WithAmf};
#endif
  return m;
}

struct Loader {
  std::mutex mutex;
  std::map<std::string, MapEntry> names = build_map();
  std::map<std::string, std::unique_ptr<ModuleRecord>> modules;  // by path
  uint64_t misuse = 0;
};

Loader& loader() {
  static auto* l = new Loader();  // outlives static destruction: threads may still load
  return *l;
}

void register_messages() {
  static std::once_flag once;
  std::call_once(once, [] {
    core::register_system_message(0x8007007E, "The specified module could not be found.");
    core::register_system_message(0x8007007F, "The specified procedure could not be found.");
    core::register_system_message(0x800700C1, "%1 is not a valid Win32 application.");
    core::register_system_message(0x8007045A,
                                  "A dynamic link library (DLL) initialization routine failed.");
  });
}

// The plan's answer for a call as a whole, then for the one name; a failure sets the last
// error. Empty: the call hands back nothing, and no error tells why.
sim::Planned take_fault(std::string_view call, std::string_view name) {
  sim::Planned f = sim::planned(call);
  if (!f) f = sim::planned(fmt::format("{}({})", call, name));
  if (f) kernel::set_last_error(f.fail ? f.code : 0);
  return f;
}

bool installed(Installed by) {
  switch (by) {
    case Installed::Always: return true;
    case Installed::WithNvenc: return sim::World::global().gpu().nvenc.present;
    case Installed::WithAmf: return sim::World::global().gpu().amf.present;
  }
  return false;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// --- the host table --------------------------------------------------------------------------

int32_t host_runtime_profile(const char* runtime, VedurRuntimeProfile* out) {
  if (!runtime || !out || out->size < sizeof(VedurRuntimeProfile)) return -1;
  const sim::GpuAdapter gpu = sim::World::global().gpu();
  const std::string_view name(runtime);
  const sim::EncoderRuntimeProfile* r = name == "nvenc" ? &gpu.nvenc : name == "amf" ? &gpu.amf : nullptr;
  if (!r) return -1;
  out->present = r->present;
  out->version = r->version;
  out->av1 = r->av1;
  out->h264 = r->h264;
  out->ten_bit = r->ten_bit;
  out->temporal_layers = r->temporal_layers;
  out->reference_invalidation = r->reference_invalidation;
  out->max_sessions = r->max_sessions;
  out->adapter_vendor_id = gpu.vendor_id;
  out->adapter_device_id = gpu.device_id;
  out->reported_temporal_layers = r->reported_temporal_layers;
  return 0;
}

int32_t host_fault(const char* call, uint32_t* code) {
  if (!call) return VEDUR_FAULT_NONE;
  const sim::Planned f = sim::planned(call);
  if (f.fail) {
    if (code) *code = f.code;
    return VEDUR_FAULT_FAIL;
  }
  return f.empty ? VEDUR_FAULT_EMPTY : VEDUR_FAULT_NONE;
}

int64_t host_device_vendor(void* device) {
  if (!device) return -1;
  auto dxgi = static_cast<gpu::Device*>(device)->query_dxgi_device();
  if (!dxgi) return -1;
  auto adapter = (*dxgi)->get_adapter();
  if (!adapter) return -1;
  auto desc = (*adapter)->get_desc();
  return desc ? int64_t{desc->vendor_id} : -1;
}

int32_t host_read_texture(void* texture, VedurTextureReader reader, void* context) {
  if (!texture || !reader) return -1;
  // Held while it is read: a texture released meanwhile goes only after the read.
  const gpu::Ref<gpu::Texture2D> live = gpu::live_texture(texture);
  if (!live) return VEDUR_TEXTURE_GONE;
  gpu::PixelAccess access(*live);
  auto view = encoders::frame_view_of(*live);
  if (!view) return -1;
  VedurTexturePlanes planes{};
  planes.format = static_cast<uint32_t>(view->format);
  planes.width = view->width;
  planes.height = view->height;
  planes.luma = view->luma.data();
  planes.luma_size = view->luma.size();
  planes.luma_stride = view->luma_stride;
  planes.chroma = view->chroma.empty() ? nullptr : view->chroma.data();
  planes.chroma_size = view->chroma.size();
  planes.chroma_stride = view->chroma_stride;
  planes.identity = live->identity();
  reader(context, &planes);
  return 0;
}

int32_t host_event(void* handle, int32_t signal) {
  const auto h = static_cast<kernel::Handle>(handle);
  if (!kernel::event_object(h)) return -1;
  if (signal == 0) return 0;
  return kernel::set_event(h) ? 0 : -1;
}

const VedurHost kHost{sizeof(VedurHost), host_runtime_profile, host_fault, host_device_vendor,
                      host_read_texture, host_event};

Module fail_load(uint32_t error, std::string_view name, std::string_view why) {
  LOG_DEBUG(kLog, "[Loader] {} not loaded: {}", name, why);
  kernel::set_last_error(error);
  return nullptr;
}

// The record of a loaded module; anything else is misuse, answered as an invalid handle.
ModuleRecord* live_locked(Loader& l, Module module) {
  for (auto& [path, record] : l.modules) {
    if (record.get() == module) return record.get();
  }
  ++l.misuse;
  kernel::set_last_error(kernel::kErrorInvalidHandle);
  return nullptr;
}

}  // namespace

void map_library(std::string_view name, MapEntry entry) {
  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  l.names[core::ascii_lower(name)] = std::move(entry);
}

void unmap_library(std::string_view name) {
  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  l.names.erase(core::ascii_lower(name));
}

std::optional<MapEntry> mapped_library(std::string_view name) {
  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  auto it = l.names.find(core::ascii_lower(name));
  if (it == l.names.end()) return std::nullopt;
  return it->second;
}

void reset_library_map() {
  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  l.names = build_map();
}

std::map<std::string, MapEntry> library_map() {
  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  return l.names;
}

Module load_library(const char16_t* wide_name) {
  register_messages();
  if (!wide_name) {
    kernel::set_last_error(kernel::kErrorInvalidParameter);
    return nullptr;
  }
  const std::string name = core::utf16_to_utf8_lossy(wide_name);
  if (take_fault("LoadLibraryW", name)) return nullptr;

  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  auto entry = l.names.find(core::ascii_lower(name));
  if (entry == l.names.end()) return fail_load(kErrorModNotFound, name, "not in the name map");
  const MapEntry& e = entry->second;
  if (e.path.empty() || e.path.front() != '/') {
    return fail_load(kErrorModNotFound, name, fmt::format("\"{}\" is not an absolute path", e.path));
  }
  if (!installed(e.installed)) return fail_load(kErrorModNotFound, name, "the hardware profile does not install it");
  if (!is_regular_file(e.path)) return fail_load(kErrorModNotFound, name, fmt::format("no file at {}", e.path));

  if (auto it = l.modules.find(e.path); it != l.modules.end()) {
    ++it->second->references;
    return it->second.get();
  }
  void* handle = ::dlopen(e.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail_load(kErrorBadExeFormat, name, why ? why : "dlopen failed");
  }
  auto record = std::make_unique<ModuleRecord>();
  record->handle = handle;
  record->path = e.path;
  record->references = 1;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &record->map) != 0) record->map = nullptr;
  if (auto attach = reinterpret_cast<VedurRuntimeAttachFn>(::dlsym(handle, VEDUR_RUNTIME_ATTACH))) {
    if (attach(&kHost) != 0) {
      ::dlclose(handle);
      return fail_load(kErrorDllInitFailed, name, "the library refused its host");
    }
  }
  Module module = record.get();
  l.modules.emplace(e.path, std::move(record));
  return module;
}

void* get_proc_address(Module module, const char* name) {
  register_messages();
  if (take_fault("GetProcAddress", name ? name : "")) return nullptr;
  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  ModuleRecord* record = live_locked(l, module);
  if (!record) return nullptr;
  if (!name) {
    kernel::set_last_error(kErrorProcNotFound);
    return nullptr;
  }
  ::dlerror();
  void* symbol = ::dlsym(record->handle, name);
  // Only the library's own exports count, not those of the libraries it depends on.
  if (symbol && record->map) {
    Dl_info info{};
    link_map* owner = nullptr;
    if (::dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0 || owner != record->map) {
      symbol = nullptr;
    }
  }
  if (!symbol) kernel::set_last_error(kErrorProcNotFound);
  return symbol;
}

bool free_library(Module module) {
  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  ModuleRecord* record = live_locked(l, module);
  if (!record) return false;
  if (--record->references == 0) {
    void* handle = record->handle;
    l.modules.erase(record->path);
    ::dlclose(handle);
  }
  return true;
}

size_t loaded_modules() {
  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  return l.modules.size();
}

uint64_t misuse_count() {
  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  return l.misuse;
}

}  // namespace vedur::os::dynlib
