#include "os/win/registry.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/sim/world.h"
#include "os/win/environment.h"
#include "os/win/fault.h"
#include "os/win/files.h"
#include "os/win/names.h"

namespace vedur::os::win {

namespace {

std::u16string_view root_name(Hkey root) {
  if (root == kHkeyCurrentUser) return u"HKEY_CURRENT_USER";
  if (root == kHkeyLocalMachine) return u"HKEY_LOCAL_MACHINE";
  return {};
}

// A key path with separators as one '\' each and none at either end.
std::u16string canonical_key(std::u16string_view path) {
  std::u16string out;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find(u'\\', i);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > i) {
      if (!out.empty()) out += u'\\';
      out += path.substr(i, end - i);
    }
    i = end + 1;
  }
  return out;
}

bool is_text_type(uint32_t type) { return type == kRegSz || type == kRegExpandSz || type == kRegMultiSz; }

std::u16string units_of(const std::vector<uint8_t>& data) {
  std::u16string units;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  return units;
}

std::vector<uint8_t> bytes_of(std::u16string_view units) {
  std::vector<uint8_t> out;
  for (char16_t u : units) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

// %NAME% replaced by the variable's value where one is set, as ExpandEnvironmentStringsW does.
std::u16string expand_environment(std::u16string_view text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find(u'%', i);
    const size_t close = open == std::u16string_view::npos ? open : text.find(u'%', open + 1);
    if (close == std::u16string_view::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, open - i);
    const std::u16string name(text.substr(open + 1, close - open - 1));
    const uint32_t saved = GetLastError();
    auto value = name.empty() ? std::nullopt : get_environment_variable(name);
    SetLastError(saved);
    if (value) {
      out += *value;
      i = close + 1;
    } else {
      out += text.substr(open, close - open);  // the '%' and the name; the closing '%' may open the next
      i = close;
    }
  }
  return out;
}

uint32_t type_bit(uint32_t type) {
  switch (type) {
    case kRegNone: return kRrfRtRegNone;
    case kRegSz: return kRrfRtRegSz;
    case kRegExpandSz: return kRrfRtRegExpandSz;
    case kRegBinary: return kRrfRtRegBinary;
    case kRegDword: return kRrfRtRegDword;
    case kRegMultiSz: return kRrfRtRegMultiSz;
    case kRegQword: return kRrfRtRegQword;
    default: return 0;
  }
}

struct OpenKeys {
  std::mutex mutex;
  std::map<uint64_t, std::pair<std::u16string, uint32_t>> keys;  // handle -> path, access
  uint64_t next = 0x1000;
};
OpenKeys& open_keys() {
  static auto* k = new OpenKeys();
  return *k;
}

}  // namespace

uint32_t RegGetValueW(Hkey root, const char16_t* sub_key, const char16_t* value, uint32_t flags,
                      uint32_t* type, void* data, uint32_t* data_size) {
  auto zero_on_failure = [&](uint32_t status) {
    if (status != kErrorSuccess && (flags & kRrfZeroOnFailure) && data && data_size) {
      std::memset(data, 0, *data_size);
    }
    return status;
  };
  if (auto f = detail::take_fault("RegGetValueW"); f.fail) return zero_on_failure(f.code);
  const std::u16string_view root_text = root_name(root);
  if ((flags & kRrfRtAny) == 0 || root_text.empty() || (data && !data_size) ||
      ((flags & kRrfRtAny) == kRrfRtRegExpandSz && !(flags & kRrfNoExpand))) {
    return kErrorInvalidParameter;
  }
  std::u16string key_path(root_text);
  if (sub_key) key_path += u'\\' + std::u16string(sub_key);
  key_path = canonical_key(key_path);
  const std::u16string_view wanted_value = value ? std::u16string_view(value) : std::u16string_view();
  std::optional<sim::RegistryValue> found;
  for (auto& k : sim::World::global().registry()) {
    if (!names_equal(canonical_key(k.path), key_path)) continue;
    for (auto& v : k.values) {
      if (names_equal(v.name, wanted_value)) found = std::move(v);
    }
  }
  if (!found) return zero_on_failure(kErrorFileNotFound);

  uint32_t actual_type = found->type;
  std::vector<uint8_t> bytes = std::move(found->data);
  if (actual_type == kRegExpandSz && !(flags & kRrfNoExpand)) {
    std::u16string units = units_of(bytes);
    if (auto nul = units.find(u'\0'); nul != std::u16string::npos) units.resize(nul);
    bytes = bytes_of(expand_environment(units) + u'\0');
    actual_type = kRegSz;
  }
  if (type) *type = actual_type;
  if ((type_bit(actual_type) & flags) == 0) return zero_on_failure(kErrorUnsupportedType);
  if (is_text_type(actual_type)) {
    // A text that does not end in a NUL unit gets one (two for a list of texts).
    const bool ends_in_nul = bytes.size() >= 2 && bytes.size() % 2 == 0 && bytes[bytes.size() - 1] == 0 &&
                             bytes[bytes.size() - 2] == 0;
    if (!ends_in_nul) bytes.insert(bytes.end(), {0, 0});
    if (actual_type == kRegMultiSz) {
      const bool double_nul = bytes.size() >= 4 && bytes[bytes.size() - 3] == 0 && bytes[bytes.size() - 4] == 0;
      if (!double_nul) bytes.insert(bytes.end(), {0, 0});
    }
  }
  const auto needed = static_cast<uint32_t>(bytes.size());
  if (data) {
    if (*data_size < needed) {
      const uint32_t status = zero_on_failure(kErrorMoreData);
      *data_size = needed;
      return status;
    }
    std::memcpy(data, bytes.data(), bytes.size());
  }
  if (data_size) *data_size = needed;
  return kErrorSuccess;
}

uint32_t RegCreateKeyExW(Hkey root, const char16_t* sub_key, uint32_t reserved, const char16_t* cls,
                         uint32_t options, uint32_t sam, const void* security, Hkey* result,
                         uint32_t* disposition) {
  (void)cls;
  (void)security;
  if (!result) return kErrorInvalidParameter;
  *result = Hkey{};
  if (auto f = detail::take_fault("RegCreateKeyExW"); f.fail) return f.code;
  const std::u16string_view root_text = root_name(root);
  if (root_text.empty() || !sub_key || reserved != 0 || options > kRegOptionVolatile) {
    return kErrorInvalidParameter;
  }
  if (root == kHkeyLocalMachine && (sam & (kKeySetValue | kKeyCreateSubKey))) return kErrorAccessDenied;
  const std::u16string path = canonical_key(std::u16string(root_text) + u'\\' + sub_key);
  // Every key on the way down exists afterwards, as the system makes them.
  bool made = false;
  for (size_t at = path.find(u'\\', root_text.size() + 1);; at = path.find(u'\\', at + 1)) {
    const std::u16string part = at == std::u16string::npos ? path : path.substr(0, at);
    bool exists = false;
    for (auto& k : sim::World::global().registry()) {
      if (names_equal(canonical_key(k.path), part)) exists = true;
    }
    if (!exists) sim::World::global().create_registry_key(part);
    if (at == std::u16string::npos) {
      made = !exists;
      break;
    }
  }
  if (disposition) *disposition = made ? kRegCreatedNewKey : kRegOpenedExistingKey;
  OpenKeys& k = open_keys();
  std::lock_guard lock(k.mutex);
  const uint64_t handle = k.next++;
  k.keys[handle] = {path, sam};
  *result = static_cast<Hkey>(handle);
  return kErrorSuccess;
}

uint32_t RegSetValueExW(Hkey key, const char16_t* name, uint32_t reserved, uint32_t type,
                        const void* data, uint32_t size) {
  if (auto f = detail::take_fault("RegSetValueExW"); f.fail) return f.code;
  std::u16string path;
  {
    OpenKeys& k = open_keys();
    std::lock_guard lock(k.mutex);
    auto it = k.keys.find(static_cast<uint64_t>(key));
    if (it == k.keys.end()) return kErrorInvalidHandle;
    if (!(it->second.second & kKeySetValue)) return kErrorAccessDenied;
    path = it->second.first;
  }
  if (reserved != 0 || (!data && size > 0) || (is_text_type(type) && size % 2 != 0)) {
    return kErrorInvalidParameter;
  }
  sim::RegistryValue value;
  value.type = type;
  if (size > 0) value.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  sim::World::global().set_registry_value(path, name ? std::u16string(name) : std::u16string(), std::move(value));
  return kErrorSuccess;
}

uint32_t RegCloseKey(Hkey key) {
  OpenKeys& k = open_keys();
  std::lock_guard lock(k.mutex);
  return k.keys.erase(static_cast<uint64_t>(key)) ? kErrorSuccess : kErrorInvalidHandle;
}

size_t open_registry_keys() {
  OpenKeys& k = open_keys();
  std::lock_guard lock(k.mutex);
  return k.keys.size();
}

}  // namespace vedur::os::win
