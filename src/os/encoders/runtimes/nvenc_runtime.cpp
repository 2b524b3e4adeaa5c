// The NVENC-shaped driver library's stand-in ("nvEncodeAPI64.dll" through the loader's name
// map). It answers the driver's highest API version from the hardware profile and fills the
// function list of the API versions that driver supports. Its entries do not encode yet: each
// answers VNV_ERR_UNIMPLEMENTED.

#include <cstring>

#include "os/encoders/nvenc_api.h"
#include "os/encoders/runtimes/host_link.h"

namespace {

using vedur_runtime::fault;

// What a failed or emptied call answers: the fault's code as the status, or success with
// nothing done.
bool faulted(const char* call, VnvStatus& status) {
  const auto f = fault(call);
  if (f.kind == VEDUR_FAULT_FAIL) status = static_cast<VnvStatus>(f.code);
  else if (f.kind == VEDUR_FAULT_EMPTY) status = VNV_SUCCESS;
  else return false;
  return true;
}

// The driver's profile; false when the runtime is not installed (or nobody attached a host).
bool driver(VedurRuntimeProfile& p) { return vedur_runtime::profile("nvenc", p) && p.present; }

template <class... Args>
VnvStatus unimplemented(Args...) {
  return VNV_ERR_UNIMPLEMENTED;
}

const char* last_error_string(void*) { return "this runtime does not encode yet"; }

}  // namespace

VEDUR_RUNTIME_EXPORT int32_t VedurRuntimeAttach(const VedurHost* host) { return vedur_runtime::attach(host); }

VEDUR_RUNTIME_EXPORT VnvStatus NvEncodeAPIGetMaxSupportedVersion(uint32_t* version) {
  VnvStatus status = VNV_SUCCESS;
  if (faulted(VNV_GET_MAX_SUPPORTED_VERSION, status)) {
    if (status == VNV_SUCCESS && version) *version = 0;
    return status;
  }
  if (!version) return VNV_ERR_INVALID_PTR;
  VedurRuntimeProfile p;
  if (!driver(p)) return VNV_ERR_NO_ENCODE_DEVICE;
  *version = static_cast<uint32_t>(p.version);
  return VNV_SUCCESS;
}

VEDUR_RUNTIME_EXPORT VnvStatus NvEncodeAPICreateInstance(VnvFunctionList* functions) {
  VnvStatus status = VNV_SUCCESS;
  if (faulted(VNV_CREATE_INSTANCE, status)) return status;
  if (!functions) return VNV_ERR_INVALID_PTR;
  VedurRuntimeProfile p;
  if (!driver(p)) return VNV_ERR_NO_ENCODE_DEVICE;
  // A list of another layout, or of an API newer than the driver, is refused.
  if (VNV_VERSION_STRUCT(functions->version) != VNV_VERSION_STRUCT(VNV_FUNCTION_LIST_VERSION) ||
      VNV_VERSION_API(functions->version) > p.version) {
    return VNV_ERR_INVALID_VERSION;
  }
  const uint32_t version = functions->version;
  std::memset(functions, 0, sizeof(*functions));
  functions->version = version;
  functions->open_encode_session_ex = unimplemented;
  functions->get_encode_caps = unimplemented;
  functions->get_encode_preset_config_ex = unimplemented;
  functions->initialize_encoder = unimplemented;
  functions->create_bitstream_buffer = unimplemented;
  functions->destroy_bitstream_buffer = unimplemented;
  functions->register_resource = unimplemented;
  functions->unregister_resource = unimplemented;
  functions->register_async_event = unimplemented;
  functions->unregister_async_event = unimplemented;
  functions->map_input_resource = unimplemented;
  functions->unmap_input_resource = unimplemented;
  functions->encode_picture = unimplemented;
  functions->lock_bitstream = unimplemented;
  functions->unlock_bitstream = unimplemented;
  functions->reconfigure_encoder = unimplemented;
  functions->invalidate_ref_frames = unimplemented;
  functions->get_last_error_string = last_error_string;
  functions->destroy_encoder = unimplemented;
  return VNV_SUCCESS;
}
