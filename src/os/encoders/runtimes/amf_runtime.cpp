// The AMF-shaped runtime's stand-in ("amfrt64.dll" through the loader's name map). It answers
// the runtime version from the hardware profile and hands out the process's one factory to
// callers that ask for a version the runtime has. The factory's entries do not work yet: each
// answers VAMF_NOT_IMPLEMENTED.

#include "os/encoders/amf_api.h"
#include "os/encoders/runtimes/host_link.h"

namespace {

using vedur_runtime::fault;

bool faulted(const char* call, VamfResult& result) {
  const auto f = fault(call);
  if (f.kind == VEDUR_FAULT_FAIL) result = static_cast<VamfResult>(f.code);
  else if (f.kind == VEDUR_FAULT_EMPTY) result = VAMF_OK;
  else return false;
  return true;
}

bool runtime(VedurRuntimeProfile& p) { return vedur_runtime::profile("amf", p) && p.present; }

template <class... Args>
VamfResult unimplemented(Args...) {
  return VAMF_NOT_IMPLEMENTED;
}

VamfFactory g_factory{sizeof(VamfFactory), unimplemented, unimplemented};

}  // namespace

VEDUR_RUNTIME_EXPORT int32_t VedurRuntimeAttach(const VedurHost* host) { return vedur_runtime::attach(host); }

VEDUR_RUNTIME_EXPORT VamfResult AMFQueryVersion(uint64_t* version) {
  VamfResult result = VAMF_OK;
  if (faulted(VAMF_QUERY_VERSION, result)) {
    if (result == VAMF_OK && version) *version = 0;
    return result;
  }
  if (!version) return VAMF_INVALID_POINTER;
  VedurRuntimeProfile p;
  if (!runtime(p)) return VAMF_NO_DEVICE;
  *version = p.version;
  return VAMF_OK;
}

VEDUR_RUNTIME_EXPORT VamfResult AMFInit(uint64_t version, VamfFactory** factory) {
  VamfResult result = VAMF_OK;
  if (faulted(VAMF_INIT, result)) {
    if (result == VAMF_OK && factory) *factory = nullptr;
    return result;
  }
  if (!factory) return VAMF_INVALID_POINTER;
  *factory = nullptr;
  VedurRuntimeProfile p;
  if (!runtime(p)) return VAMF_NO_DEVICE;
  if (version > p.version) return VAMF_NOT_SUPPORTED;
  *factory = &g_factory;
  return VAMF_OK;
}
