#include "os/notify/activation.h"

#include <unistd.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/text.h"
#include "core/thread.h"
#include "os/shell/spawn.h"
#include "os/win/registry.h"

namespace vedur::os::notify {

namespace {

struct Launcher {
  std::mutex mutex;
  ProtocolLauncher launch;
};
Launcher& launcher_slot() {
  static auto* l = new Launcher();
  return *l;
}

Status launch_own_executable(const std::string& url) {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Err("the program's own path is unknown");
  auto pid = shell::start_program({std::string(buf, static_cast<size_t>(n)), url});
  if (!pid) return Err(pid.error());
  return shell::wait_program(*pid, "the URL handler");
}

int hex_value(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The foreground route, on the runtime's worker thread.
Status call_activator(const com::Guid& clsid, const std::u16string& app_id, const std::u16string& args) {
  if (com::HResult hr = com::co_initialize_ex(nullptr, com::Concurrency::Multithreaded); com::bad(hr)) {
    return Errf("CoInitializeEx: {}", com::error_info(hr).text());
  }
  Status outcome = Ok();
  {
    com::Ptr<com::ClassFactoryObject> factory;
    com::HResult hr = com::co_get_class_object(clsid, com::kClsctxLocalServer, com::ClassFactoryObject::kIid,
                                               factory.put_void());
    if (com::bad(hr) || !factory) {
      outcome = Errf("CoGetClassObject: {}", com::error_info(com::bad(hr) ? hr : com::kPointer).text());
    } else {
      com::Ptr<NotificationActivationCallback> callback;
      hr = factory->create_instance(nullptr, NotificationActivationCallback::kIid, callback.put_void());
      if (com::bad(hr) || !callback) {
        outcome = Errf("CreateInstance: {}", com::error_info(com::bad(hr) ? hr : com::kPointer).text());
      } else {
        hr = callback->activate(app_id.c_str(), args.c_str(), nullptr, 0);
        if (com::bad(hr)) outcome = Errf("Activate: {}", com::error_info(hr).text());
      }
    }
  }
  com::co_uninitialize();
  return outcome;
}

}  // namespace

std::u16string app_id_key(std::u16string_view app_id) {
  return u"SOFTWARE\\Classes\\AppUserModelId\\" + std::u16string(app_id);
}

Result<com::Guid> parse_guid(std::u16string_view t) {
  // {8-4-4-4-12}
  if (t.size() != 38 || t[0] != u'{' || t[37] != u'}' || t[9] != u'-' || t[14] != u'-' || t[19] != u'-' ||
      t[24] != u'-') {
    return Err("not a braced class id");
  }
  std::vector<uint8_t> bytes;
  for (size_t i = 1; i < 37;) {
    if (t[i] == u'-') {
      ++i;
      continue;
    }
    const int hi = hex_value(t[i]);
    const int lo = hex_value(t[i + 1]);
    if (hi < 0 || lo < 0) return Err("not a braced class id");
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    i += 2;
  }
  com::Guid g;
  g.d1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  g.d2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.d3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.d4[i] = bytes[8 + i];
  return g;
}

Status activate_toast(const ShownToast& toast) {
  if (toast.activation_type == "protocol") {
    ProtocolLauncher launch;
    {
      Launcher& l = launcher_slot();
      std::lock_guard lock(l.mutex);
      launch = l.launch;
    }
    return launch ? launch(toast.launch) : launch_own_executable(toast.launch);
  }
  const std::u16string app_id = core::utf8_to_utf16_lossy(toast.app_id);
  const std::u16string key = app_id_key(app_id);
  char16_t text[64] = {};
  uint32_t size = sizeof text;
  const uint32_t status = win::RegGetValueW(win::kHkeyCurrentUser, key.c_str(), u"CustomActivator",
                                            win::kRrfRtRegSz, nullptr, text, &size);
  if (status != 0) return Errf("the application has no CustomActivator (status {})", status);
  auto clsid = parse_guid(std::u16string_view(text));
  if (!clsid) return Err("CustomActivator: " + clsid.error());
  const std::u16string args = core::utf8_to_utf16_lossy(toast.launch);
  // The runtime calls the activator on a worker thread of its own.
  auto outcome = std::make_shared<Status>(Ok());
  auto worker = core::Thread::spawn("", [outcome, id = *clsid, app_id, args] {
    *outcome = call_activator(id, app_id, args);
  });
  if (!worker) return Err(worker.error());
  worker->join();
  return *outcome;
}

void set_protocol_launcher(ProtocolLauncher launcher) {
  Launcher& l = launcher_slot();
  std::lock_guard lock(l.mutex);
  l.launch = std::move(launcher);
}

}  // namespace vedur::os::notify
