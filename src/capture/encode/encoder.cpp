#include "capture/encode/encoder.h"

namespace vedur::capture::encode {

std::string_view backend_kind_name(BackendKind kind) {
  switch (kind) {
    case BackendKind::Nvenc: return "NVENC";
    case BackendKind::Amf: return "AMF";
    case BackendKind::Mf: return "MF";
  }
  return "MF";
}

Result<EncoderBackend> create_video_encoder(bool, uint32_t, uint32_t, uint32_t, uint32_t,
                                            const platform::D3dDevice&, bool, BackendKind, bool, bool,
                                            uint32_t, uint32_t, bool, core::Clock&) {
  return Err("not built yet");
}
void record_passed_over_backend(BackendKind, std::string_view) {}
std::vector<std::string> backends_passed_over() { return {}; }
void clear_backends_passed_over() {}
std::string_view first_chars(std::string_view text, size_t) { return text; }
Status stage_frame(EncoderBackend&, const gpu::Ref<gpu::DeviceContext>&, const gpu::Ref<gpu::Texture2D>&,
                   const gpu::Ref<gpu::Texture2D>&) {
  return Err("not built yet");
}
Status stage_into_input_slot(EncoderBackend&, const gpu::Ref<gpu::Texture2D>&) { return Err("not built yet"); }
Result<gpu::Ref<gpu::Texture2D>> convert_into_input_slot(EncoderBackend&, platform::GpuConverter&,
                                                         const gpu::Ref<gpu::Texture2D>&) {
  return Err("not built yet");
}
Result<std::vector<EncodedPacket>> encode_with_backend(EncoderBackend&, const gpu::Ref<gpu::Texture2D>&, uint32_t,
                                                       uint32_t, bool) {
  return Err("not built yet");
}
Result<std::vector<EncodedPacket>> encode_mf_frame(EncoderBackend&, const gpu::Ref<gpu::Texture2D>&, uint32_t,
                                                   uint32_t, bool) {
  return Err("not built yet");
}
void force_mf_keyframe(EncoderBackend&) {}
std::vector<EncodedPacket> drain_encoder(EncoderBackend&, core::Instant, bool) { return {}; }
uint64_t encoder_drain_failures() { return 0; }
std::vector<EncodedPacket>& mark_keyframes(std::vector<EncodedPacket>& packets, bool) { return packets; }
void publish_encoder_stats(const EncoderBackend&) {}
uint32_t backend_stats_code(BackendKind) { return 0; }

}  // namespace vedur::capture::encode
