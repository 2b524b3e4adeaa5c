#include "os/gpu/device.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/log.h"
#include "os/gpu/fault.h"
#include "os/gpu/video.h"

namespace vedur::os::gpu {

namespace {

using detail::refuse;
constexpr uint64_t kMaxTextureBytes = uint64_t(1) << 30;

bool valid_level(uint32_t l) {
  switch (l) {
    case 0x9100: case 0x9200: case 0x9300: case 0xA000: case 0xA100:
    case 0xB000: case 0xB100: case 0xC000: case 0xC100:
      return true;
    default:
      return false;
  }
}

std::string describe(const TextureDesc& d) {
  return fmt::format("{}x{} {}", d.width, d.height, format_name(d.format));
}

// The two ends of a copy, both textures of the device doing it.
struct Copy {
  std::string_view call;
  Texture2D* dst;
  Texture2D* src;

  // The platform drops the copy; the reason is counted as misuse.
  void drop(std::string_view why) const {
    detail::note_misuse(fmt::format("{}: {} (copy dropped)", call, why));
  }
};

// The ends of a copy on this device; none when the copy is dropped: for misuse, or silently
// when the device is lost.
std::optional<Copy> begin_copy(const Ref<DeviceCore>& core, std::string_view call,
                               const Ref<Resource>& dst_res, const Ref<Resource>& src_res) {
  const Copy copy{call, as_texture(dst_res), as_texture(src_res)};
  if (!copy.dst || !copy.src) {
    copy.drop("not a texture");
    return std::nullopt;
  }
  if (copy.dst->device_core() != core || copy.src->device_core() != core) {
    copy.drop("a resource of another device");
    return std::nullopt;
  }
  if (core->removed_reason.load()) return std::nullopt;
  return copy;
}

}  // namespace

ContextGuard::ContextGuard(DeviceCore& core, const char* call) : core_(core) {
  if (core_.protected_context.load()) {
    core_.lock.lock();
    return;
  }
  if (!core_.lock.try_lock()) {
    detail::note_misuse(fmt::format(
        "{}: immediate context used from two threads at once without multithread protection",
        call));
    core_.lock.lock();
  }
}

PixelAccess::PixelAccess(Texture2D& texture) : texture_(texture) {
  texture_.device_core()->lock.lock();
}
PixelAccess::~PixelAccess() { texture_.device_core()->lock.unlock(); }

// --- creation --------------------------------------------------------------------------------

WinResult<CreatedDevice> create_device(const Adapter* adapter, DriverType driver, uint32_t flags,
                                       std::span<const uint32_t> levels, uint32_t sdk_version) {
  constexpr const char* kCall = "D3D11CreateDevice";
  auto f = detail::inject(kCall);
  // Consulted on every call, so its call count matches the creation's.
  const bool no_context = detail::inject("D3D11CreateDevice:context").empty;
  if (f.fail) return core::WinErr(f.error);
  AdapterProfile profile = adapter ? adapter->profile() : default_adapter();
  if (sdk_version != kSdkVersion) return refuse(hr::kInvalidArg, kCall, "SDK version");
  if (adapter && driver != DriverType::Unknown) {
    return refuse(hr::kInvalidArg, kCall, "an explicit adapter needs the unknown driver type");
  }
  if (!adapter && driver == DriverType::Unknown) {
    return refuse(hr::kInvalidArg, kCall, "the unknown driver type needs an adapter");
  }
  if (driver != DriverType::Hardware && driver != DriverType::Unknown) {
    return refuse(hr::kUnsupported, kCall, "only the hardware driver is offered");
  }
  if (!profile.hardware) return refuse(hr::kUnsupported, kCall, "no hardware driver");
  constexpr uint32_t kKnownFlags = create_flag::kSingleThreaded | create_flag::kDebug |
                                   create_flag::kBgraSupport | create_flag::kVideoSupport;
  if (flags & ~kKnownFlags) return refuse(hr::kInvalidArg, kCall, "unknown creation flags");
  if (flags & create_flag::kDebug) {
    return refuse(hr::kSdkComponentMissing, kCall, "the debug layer is not installed");
  }
  if ((flags & create_flag::kVideoSupport) && !profile.video) {
    return refuse(hr::kUnsupported, kCall, "the driver has no video support");
  }
  static constexpr uint32_t kDefaultLevels[] = {0xB000, 0xA100, 0xA000, 0x9300, 0x9200, 0x9100};
  if (levels.empty()) levels = kDefaultLevels;
  uint32_t chosen = 0;
  for (uint32_t l : levels) {
    if (!valid_level(l)) return refuse(hr::kInvalidArg, kCall, "unknown feature level");
    if (!chosen && l <= profile.max_feature_level) chosen = l;
  }
  if (!chosen) return refuse(hr::kUnsupported, kCall, "no requested feature level offered");

  CreatedDevice out;
  out.feature_level = chosen;
  if (f.empty) return out;
  auto core = std::make_shared<DeviceCore>();
  core->adapter = std::move(profile);
  core->flags = flags;
  core->feature_level = chosen;
  auto context = std::make_shared<DeviceContext>(core);
  out.device = std::make_shared<Device>(core, context);
  if (!no_context) out.context = context;
  return out;
}

Device::Device(Ref<DeviceCore> core, Ref<DeviceContext> context)
    : core_(std::move(core)), context_(std::move(context)) {}
Device::~Device() = default;

WinResult<Ref<Texture2D>> Device::create_texture_2d(const TextureDesc& d,
                                                    const InitialData* initial) {
  constexpr const char* kCall = "ID3D11Device::CreateTexture2D";
  auto f = detail::inject(kCall);
  if (f.fail) return core::WinErr(f.error);
  if (uint32_t r = removed_reason()) return core::WinErr(r);
  if (d.width == 0 || d.height == 0 || d.width > kMaxTextureDimension || d.height > kMaxTextureDimension) {
    return refuse(hr::kInvalidArg, kCall, fmt::format("size {}", describe(d)));
  }
  if (!format_known(d.format)) return refuse(hr::kInvalidArg, kCall, "format");
  if (d.mip_levels != 1 || d.array_size != 1) {
    return refuse(hr::kInvalidArg, kCall, "only single-level, single-slice textures are held");
  }
  if (d.sample.count != 1 || d.sample.quality != 0) {
    return refuse(hr::kInvalidArg, kCall, "multisampling");
  }
  if (format_is_yuv(d.format) && ((d.width & 1) || (d.height & 1))) {
    return refuse(hr::kInvalidArg, kCall, fmt::format("{} needs even sizes", describe(d)));
  }
  constexpr uint32_t kTextureBinds = bind::kShaderResource | bind::kRenderTarget |
                                     bind::kUnorderedAccess | bind::kDecoder |
                                     bind::kVideoEncoder;
  if (d.bind_flags & ~kTextureBinds) return refuse(hr::kInvalidArg, kCall, "bind flags");
  if (d.cpu_access_flags & ~(cpu_access::kRead | cpu_access::kWrite)) {
    return refuse(hr::kInvalidArg, kCall, "CPU access flags");
  }
  if (d.misc_flags != 0) return refuse(hr::kInvalidArg, kCall, "misc flags");
  switch (d.usage) {
    case Usage::Default:
      if (d.cpu_access_flags) return refuse(hr::kInvalidArg, kCall, "default usage with CPU access");
      break;
    case Usage::Immutable:
      if (d.cpu_access_flags) return refuse(hr::kInvalidArg, kCall, "immutable with CPU access");
      if (!initial || !initial->data) return refuse(hr::kInvalidArg, kCall, "immutable without data");
      break;
    case Usage::Dynamic:
      if (d.cpu_access_flags != cpu_access::kWrite) {
        return refuse(hr::kInvalidArg, kCall, "dynamic usage needs CPU write access only");
      }
      if (d.bind_flags & (bind::kRenderTarget | bind::kUnorderedAccess)) {
        return refuse(hr::kInvalidArg, kCall, "dynamic usage cannot be written by the GPU");
      }
      break;
    case Usage::Staging:
      if (d.bind_flags) return refuse(hr::kInvalidArg, kCall, "staging textures bind nothing");
      if (!d.cpu_access_flags) return refuse(hr::kInvalidArg, kCall, "staging without CPU access");
      break;
    default:
      return refuse(hr::kInvalidArg, kCall, "usage");
  }
  const uint32_t row_bytes = d.width * format_bytes_per_pixel(d.format);
  if (initial && initial->data && initial->pitch < row_bytes) {
    return refuse(hr::kInvalidArg, kCall, "initial data pitch below a row");
  }
  if (uint64_t(texture_pitch(d)) * texture_rows(d) > kMaxTextureBytes) {
    return core::WinErr(hr::kOutOfMemory);
  }
  if (f.empty) return Ref<Texture2D>();
  auto tex = Texture2D::create(core_, d);
  if (initial && initial->data) {
    const auto* src = static_cast<const uint8_t*>(initial->data);
    for (uint32_t y = 0; y < tex->rows(); ++y) {
      std::memcpy(tex->memory() + size_t(tex->pitch()) * y, src + size_t(initial->pitch) * y,
                  row_bytes);
    }
  }
  return tex;
}

WinResult<Ref<DxgiDevice>> Device::query_dxgi_device() {
  auto f = detail::inject("ID3D11Device::QueryInterface(IDXGIDevice)");
  if (f.fail) return core::WinErr(f.error);
  if (f.empty) return Ref<DxgiDevice>();
  return std::make_shared<DxgiDevice>(shared_from_this());
}

WinResult<Ref<VideoDevice>> Device::query_video_device() {
  auto f = detail::inject("ID3D11Device::QueryInterface(ID3D11VideoDevice)");
  if (f.fail) return core::WinErr(f.error);
  if (!core_->adapter.video) return core::WinErr(hr::kNoInterface);
  if (f.empty) return Ref<VideoDevice>();
  return std::make_shared<VideoDevice>(core_);
}

WinResult<Ref<Adapter>> DxgiDevice::get_adapter() const {
  auto f = detail::inject("IDXGIDevice::GetAdapter");
  if (f.fail) return core::WinErr(f.error);
  if (f.empty) return Ref<Adapter>();
  return std::make_shared<Adapter>(device_->core()->adapter);
}

// --- the immediate context -------------------------------------------------------------------

WinResult<Ref<Multithread>> DeviceContext::query_multithread() {
  auto f = detail::inject("ID3D11DeviceContext::QueryInterface(ID3D11Multithread)");
  if (f.fail) return core::WinErr(f.error);
  if (f.empty) return Ref<Multithread>();
  return std::make_shared<Multithread>(core_);
}

WinResult<Ref<VideoContext>> DeviceContext::query_video_context() {
  auto f = detail::inject("ID3D11DeviceContext::QueryInterface(ID3D11VideoContext)");
  if (f.fail) return core::WinErr(f.error);
  if (!core_->adapter.video) return core::WinErr(hr::kNoInterface);
  if (f.empty) return Ref<VideoContext>();
  return std::make_shared<VideoContext>(core_);
}

void DeviceContext::copy_resource(const Ref<Resource>& dst_res, const Ref<Resource>& src_res) {
  constexpr const char* kCall = "ID3D11DeviceContext::CopyResource";
  ContextGuard guard(*core_, kCall);
  const auto copy = begin_copy(core_, kCall, dst_res, src_res);
  if (!copy) return;
  Texture2D *dst = copy->dst, *src = copy->src;
  auto misuse = [&](std::string_view why) { copy->drop(why); };
  if (dst == src) return misuse("source and destination are the same resource");
  const TextureDesc &dd = dst->desc(), &sd = src->desc();
  if (dd.width != sd.width || dd.height != sd.height || dd.format != sd.format) {
    return misuse(fmt::format("destination {} and source {} differ", describe(dd), describe(sd)));
  }
  if (dd.usage == Usage::Immutable) return misuse("the destination is immutable");
  if (dst->mapped() || src->mapped()) return misuse("a mapped resource");
  std::memcpy(dst->memory(), src->memory(), size_t(dst->pitch()) * dst->rows());
}

void DeviceContext::update_subresource(const Ref<Resource>& dst_res, uint32_t dst_sub, const Box* box,
                                       const void* data, uint32_t row_pitch, uint32_t /*depth_pitch*/) {
  constexpr const char* kCall = "ID3D11DeviceContext::UpdateSubresource";
  ContextGuard guard(*core_, kCall);
  if (core_->removed_reason.load() != 0) return;
  Texture2D* dst = as_texture(dst_res);
  auto misuse = [&](std::string_view why) { detail::note_misuse(fmt::format("{}: {} (update dropped)", kCall, why)); };
  if (!dst) return misuse("no texture");
  if (dst_sub != 0 || box) return misuse("only the whole of subresource 0 is written");
  if (!data) return misuse("no data");
  const TextureDesc& d = dst->desc();
  if (d.usage != Usage::Default) return misuse("the destination is not of default usage");
  if (dst->mapped()) return misuse("a mapped resource");
  const uint32_t row = d.width * format_bytes_per_pixel(d.format);
  if (row_pitch < row) return misuse(fmt::format("row pitch {} is below the row of {} bytes", row_pitch, row));
  const auto* src = static_cast<const uint8_t*>(data);
  for (uint32_t y = 0; y < dst->rows(); ++y) {
    std::memcpy(dst->memory() + size_t(dst->pitch()) * y, src + size_t(row_pitch) * y, row);
  }
}

void DeviceContext::copy_subresource_region(const Ref<Resource>& dst_res, uint32_t dst_sub,
                                            uint32_t x, uint32_t y, uint32_t z,
                                            const Ref<Resource>& src_res, uint32_t src_sub,
                                            const Box* box) {
  constexpr const char* kCall = "ID3D11DeviceContext::CopySubresourceRegion";
  ContextGuard guard(*core_, kCall);
  const auto copy = begin_copy(core_, kCall, dst_res, src_res);
  if (!copy) return;
  Texture2D *dst = copy->dst, *src = copy->src;
  auto misuse = [&](std::string_view why) { copy->drop(why); };
  if (dst_sub != 0 || src_sub != 0 || z != 0) return misuse("subresource or depth out of range");
  const TextureDesc &dd = dst->desc(), &sd = src->desc();
  if (dd.format != sd.format) {
    return misuse(fmt::format("formats differ ({} and {})", format_name(dd.format),
                              format_name(sd.format)));
  }
  if (dd.usage == Usage::Immutable) return misuse("the destination is immutable");
  if (dst->mapped() || src->mapped()) return misuse("a mapped resource");
  Box b = box ? *box : Box{0, 0, 0, sd.width, sd.height, 1};
  if (b.left >= b.right || b.top >= b.bottom || b.right > sd.width || b.bottom > sd.height ||
      b.front != 0 || b.back != 1) {
    return misuse("source box outside the source");
  }
  const uint32_t w = b.right - b.left, h = b.bottom - b.top;
  if (uint64_t(x) + w > dd.width || uint64_t(y) + h > dd.height) {
    return misuse("region outside the destination");
  }
  if (dst == src) {
    const bool overlap = x < b.right && b.left < x + w && y < b.bottom && b.top < y + h;
    if (overlap) return misuse("overlapping copy within one resource");
  }
  const uint32_t bpp = format_bytes_per_pixel(dd.format);
  if (format_is_yuv(dd.format) && ((b.left | b.top | w | h | x | y) & 1)) {
    return misuse("two-plane formats copy whole 2x2 blocks");
  }
  auto copy_rows = [&](uint32_t src_row0, uint32_t dst_row0, uint32_t rows, uint32_t src_col,
                       uint32_t dst_col, uint32_t bytes) {
    for (uint32_t r = 0; r < rows; ++r) {
      std::memmove(dst->memory() + size_t(dst->pitch()) * (dst_row0 + r) + dst_col,
                   src->memory() + size_t(src->pitch()) * (src_row0 + r) + src_col, bytes);
    }
  };
  copy_rows(b.top, y, h, b.left * bpp, x * bpp, w * bpp);
  if (format_is_yuv(dd.format)) {
    // The chroma plane: rows of interleaved pairs at half resolution.
    copy_rows(sd.height + b.top / 2, dd.height + y / 2, h / 2, b.left * bpp, x * bpp, w * bpp);
  }
}

WinResult<MappedSubresource> DeviceContext::map(const Ref<Resource>& resource,
                                                uint32_t subresource, MapType type,
                                                uint32_t /*flags*/) {
  constexpr const char* kCall = "ID3D11DeviceContext::Map";
  ContextGuard guard(*core_, kCall);
  auto f = detail::inject(kCall);
  if (f.fail) return core::WinErr(f.error);
  if (uint32_t r = core_->removed_reason.load()) return core::WinErr(r);
  Texture2D* tex = as_texture(resource);
  if (!tex || tex->device_core() != core_) return refuse(hr::kInvalidArg, kCall, "resource");
  if (subresource != 0) return refuse(hr::kInvalidArg, kCall, "subresource");
  const TextureDesc& d = tex->desc();
  bool allowed = false;
  switch (d.usage) {
    case Usage::Staging:
      allowed = (type == MapType::Read && (d.cpu_access_flags & cpu_access::kRead)) ||
                (type == MapType::Write && (d.cpu_access_flags & cpu_access::kWrite)) ||
                (type == MapType::ReadWrite &&
                 (d.cpu_access_flags & (cpu_access::kRead | cpu_access::kWrite)) ==
                     (cpu_access::kRead | cpu_access::kWrite));
      break;
    case Usage::Dynamic:
      allowed = type == MapType::WriteDiscard;
      break;
    default:
      break;
  }
  if (!allowed) {
    detail::note_misuse(fmt::format("{}: {} texture mapped for {} without that access", kCall,
                                    describe(d), uint32_t(type)));
    return core::WinErr(hr::kInvalidArg);
  }
  if (tex->mapped_.exchange(true)) {
    detail::note_misuse(fmt::format("{}: {} is already mapped", kCall, describe(d)));
    return core::WinErr(hr::kInvalidArg);
  }
  tex->map_type_ = type;
  return MappedSubresource{tex->memory(), tex->pitch(), tex->pitch() * tex->rows()};
}

void DeviceContext::unmap(const Ref<Resource>& resource, uint32_t subresource) {
  constexpr const char* kCall = "ID3D11DeviceContext::Unmap";
  ContextGuard guard(*core_, kCall);
  Texture2D* tex = as_texture(resource);
  if (!tex || tex->device_core() != core_ || subresource != 0) {
    return detail::note_misuse(fmt::format("{}: not a mapped subresource of this device", kCall));
  }
  if (!tex->mapped_.exchange(false)) {
    detail::note_misuse(fmt::format("{}: {} was not mapped", kCall, describe(tex->desc())));
  }
}

}  // namespace vedur::os::gpu
