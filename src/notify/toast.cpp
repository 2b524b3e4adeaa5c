#include "notify/toast.h"

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"
#include "core/thread.h"
#include "notify/identity.h"
#include "notify/toast_xml.h"
#include "os/fs/tree.h"
#include "os/notify/toasts.h"
#include "os/win/temp_path.h"

namespace vedur::notify {

namespace com = os::com;
namespace nt = os::notify;

namespace {

constexpr const char* kToastLog = "app_lib::notify::notifications";
constexpr const char* kToastChatter = "app_lib::notify::notifications::chatter";

// The toasts' platform work: one thread, started while there is work, takes the jobs in the
// order they were posted (so a toast and its later update or clear reach the desktop in that
// order); what it has not taken yet waits, bounded in number and in bytes.
constexpr size_t kToastBacklog = 256;
constexpr size_t kToastBacklogBytes = size_t{64} << 20;

struct ToastJob {
  std::function<void()> run;
  size_t bytes = 0;
};

struct ToastWork {
  std::mutex mutex;
  std::deque<ToastJob> queue;
  size_t queued_bytes = 0;
  bool thread_alive = false;
  size_t in_flight = 0;  // queued or running
};

ToastWork& toast_work() {
  static auto* work = new ToastWork();  // its thread may outlive main
  return *work;
}

void toast_worker() {
  ToastWork& w = toast_work();
  for (;;) {
    ToastJob job;
    {
      std::lock_guard lock(w.mutex);
      if (w.queue.empty()) {
        w.thread_alive = false;
        return;
      }
      job = std::move(w.queue.front());
      w.queue.pop_front();
      w.queued_bytes -= job.bytes;
    }
    try {
      job.run();
    } catch (...) {
      (void)core::report_caught(std::current_exception(), core::SourceLocation{"toast", 0});
    }
    job = {};
    std::lock_guard lock(w.mutex);
    --w.in_flight;
  }
}

// Queues `body` (holding about `bytes` of text) for the toast thread; an error when it cannot be
// taken: too much is waiting already, or the thread could not start.
Status start_toast_job(std::function<void()> body, size_t bytes) {
  ToastWork& w = toast_work();
  std::lock_guard lock(w.mutex);
  if (w.queue.size() >= kToastBacklog || w.queued_bytes + bytes > kToastBacklogBytes) {
    return Errf("{} toasts ({} bytes) wait to be shown already", w.queue.size(), w.queued_bytes);
  }
  if (!w.thread_alive) {
    auto thread = core::Thread::spawn("", &toast_worker);
    if (!thread) return Errf("the toast thread could not start: {}", thread.error());
    thread->detach();
    w.thread_alive = true;
  }
  w.queue.push_back(ToastJob{std::move(body), bytes});
  w.queued_bytes += bytes;
  ++w.in_flight;
  return Ok();
}

struct ToastRequest {
  std::string title;
  std::string body;
  std::string xml;
  std::optional<std::string> tag;  // as the caller gave it
  uint32_t count = 0;
  bool suppress_popup = false;
};

std::u16string u16(std::string_view s) { return core::utf8_to_utf16_lossy(s); }

std::optional<std::filesystem::path> temp_folder() {
  char16_t buf[1024];
  const uint32_t n = os::win::GetTempPathW(1024, buf);
  if (n == 0 || n >= 1024) return std::nullopt;
  return std::filesystem::path(core::utf16_to_utf8_lossy(std::u16string_view(buf, n)));
}

// The avatar files this process wrote, the most recently written last. Only the newest
// kAvatarFiles are kept: writing one more deletes the oldest, so a page that sends ever new
// picture keys leaves a bounded number of files behind (a toast still shown keeps its picture,
// as the action centre holds fewer toasts of the program than this).
constexpr size_t kAvatarFiles = 32;

struct AvatarFiles {
  std::mutex mutex;
  std::deque<std::filesystem::path> written;
};

AvatarFiles& avatar_files() {
  static auto* files = new AvatarFiles();  // toasts may be posted while main returns
  return *files;
}

// Notes `path` as written now; answers the files to delete (the oldest past the bound).
std::vector<std::filesystem::path> note_avatar_written(const std::filesystem::path& path) {
  AvatarFiles& files = avatar_files();
  std::lock_guard lock(files.mutex);
  std::erase(files.written, path);
  files.written.push_back(path);
  std::vector<std::filesystem::path> evicted;
  while (files.written.size() > kAvatarFiles) {
    evicted.push_back(std::move(files.written.front()));
    files.written.pop_front();
  }
  return evicted;
}

// The avatar's file path, written from the data URL; none when there is no usable picture.
std::optional<std::string> write_avatar(const std::string& icon_data, const std::string& icon_key) {
  auto url = parse_data_url(icon_data);
  if (!url || url->bytes.size() > kMaxAvatarBytes) return std::nullopt;
  auto dir = temp_folder();
  if (!dir) return std::nullopt;
  const std::filesystem::path path = *dir / avatar_file_name(icon_key, url->media_type);
  auto written = os::fs::write_file_replacing(
      path, std::string_view(reinterpret_cast<const char*>(url->bytes.data()), url->bytes.size()),
      {.mode = 0600, .flush = false});
  if (!written) {
    // A failed write goes unsaid (the toast shows without its picture), but not what the
    // picture's name was found taken by: that is left alone and told.
    if (written.error().in_the_way) LOG_WARN(kToastLog, "Toast picture not written: {}", written.error().text);
    return std::nullopt;
  }
  for (const auto& old : note_avatar_written(path)) {
    std::error_code ignored;
    std::filesystem::remove(old, ignored);
  }
  return path.string();
}

// A failed call, or one that succeeded with nothing.
bool failed_call(com::HResult hr, bool got) {
  if (com::bad(hr)) {
    LOG_ERROR(kToastLog, "Toast notification failed: {}", com::error_info(hr).text());
    return true;
  }
  if (!got) {
    LOG_ERROR(kToastLog, "Toast notification failed: {}", com::error_info(com::kPointer).text());
    return true;
  }
  return false;
}

void show_toast(ToastRequest req) {
  (void)com::co_initialize_ex(nullptr, com::Concurrency::Multithreaded);
  struct Leave {
    ~Leave() {
      if (com::apartment_entered()) com::co_uninitialize();
    }
  } leave;
  std::shared_ptr<nt::ToastNotifier> notifier;
  com::HResult hr = nt::create_toast_notifier_with_id(kAumid, &notifier);
  if (failed_call(hr, notifier != nullptr)) return;
  std::shared_ptr<nt::NotificationData> data;
  hr = nt::create_notification_data(&data);
  if (failed_call(hr, data != nullptr)) return;
  if (failed_call(data->insert(u"title", u16(req.title)), true)) return;
  if (failed_call(data->insert(u"body", u16(req.body)), true)) return;
  if (failed_call(data->set_sequence_number(req.count), true)) return;

  const std::optional<std::string> hashed = req.tag ? std::optional(fnv1a64(*req.tag)) : std::nullopt;
  if (req.suppress_popup && hashed) {
    nt::NotificationUpdateResult result = nt::NotificationUpdateResult::Failed;
    if (failed_call(notifier->update_with_tag_and_group(*data, u16(*hashed), u16(kToastGroup), &result), true)) {
      return;
    }
    if (result == nt::NotificationUpdateResult::Succeeded) {
      LOG_INFO(kToastChatter, "Notifications: updated live toast in place (seq {})", req.count);
      return;
    }
  }
  LOG_INFO(kToastChatter, "Notifications: building XML doc");
  std::shared_ptr<nt::XmlDocument> doc;
  hr = nt::create_xml_document(&doc);
  if (failed_call(hr, doc != nullptr)) return;
  if (failed_call(doc->load_xml(u16(req.xml)), true)) return;
  LOG_INFO(kToastChatter, "Notifications: creating ToastNotification");
  std::shared_ptr<nt::ToastNotification> toast;
  hr = nt::create_toast_notification(*doc, &toast);
  if (failed_call(hr, toast != nullptr)) return;
  if (failed_call(toast->put_data(data), true)) return;
  if (hashed) {
    if (failed_call(toast->put_tag(u16(*hashed)), true)) return;
    if (failed_call(toast->put_group(u16(kToastGroup)), true)) return;
  }
  if (req.suppress_popup && failed_call(toast->put_suppress_popup(true), true)) return;
  nt::NotificationSetting setting = nt::NotificationSetting::Enabled;
  if (hr = notifier->get_setting(&setting); com::ok(hr)) {
    const auto number = static_cast<uint32_t>(setting);
    LOG_INFO(kToastChatter, "Notifications: notifier setting = {} (0=Enabled)", number);
    if (number != 0) {
      LOG_WARN(kToastLog,
               "Notifications: suppressed by Windows (setting={}) — check Settings → System → Notifications → Vedur",
               number);
      return;
    }
  } else {
    LOG_WARN(kToastLog, "Notifications: Setting() unreadable ({}) — showing anyway to re-register",
             com::error_info(hr).text());
  }
  LOG_INFO(kToastChatter, "Notifications: calling Show");
  if (failed_call(notifier->show(*toast), true)) return;
  LOG_INFO(kToastChatter, "Notifications: Show() returned — notification dispatched");
}

void remove_toast_from_history(std::string hashed_tag) {
  (void)com::co_initialize_ex(nullptr, com::Concurrency::Multithreaded);
  std::shared_ptr<nt::ToastHistory> history;
  com::HResult hr = nt::get_toast_history(&history);
  if (com::ok(hr) && history) hr = history->remove_grouped_tag_with_id(u16(hashed_tag), u16(kToastGroup), kAumid);
  else if (com::ok(hr)) hr = com::kPointer;
  if (com::bad(hr)) LOG_DEBUG(kToastLog, "Notifications: history remove: {}", com::error_info(hr).text());
  if (com::apartment_entered()) com::co_uninitialize();
}

}  // namespace

std::string build_toast_document(const ToastArgs& args, bool in_process_activation) {
  const std::string launch = escape_xml(launch_argument(args.context));
  std::optional<std::string> image;
  if (args.icon_data && args.icon_key) {
    if (auto path = write_avatar(*args.icon_data, *args.icon_key)) image = escape_xml(*path);
  }
  return toast_xml(in_process_activation ? "foreground" : "protocol", launch, image);
}

void post_toast(ToastArgs args) {
  ToastRequest req;
  req.xml = build_toast_document(args, activator_registered().load());
  req.title = std::move(args.title);
  req.body = std::move(args.body);
  req.tag = std::move(args.tag);
  req.count = args.count;
  req.suppress_popup = args.suppress_popup;
  const size_t bytes = req.title.size() + req.body.size() + req.xml.size() + (req.tag ? req.tag->size() : 0);
  auto shared = std::make_shared<ToastRequest>(std::move(req));
  if (auto queued = start_toast_job([shared] { show_toast(std::move(*shared)); }, bytes); !queued) {
    LOG_ERROR(kToastLog, "Toast notification failed: {}", queued.error());
  }
}

void post_toast(std::string title, std::string body, std::optional<std::string> context,
                std::optional<std::string> icon_data, std::optional<std::string> icon_key,
                std::optional<std::string> tag, bool suppress_popup, uint32_t count) {
  post_toast(ToastArgs{std::move(title), std::move(body), std::move(context), std::move(icon_data),
                       std::move(icon_key), std::move(tag), suppress_popup, count});
}

void clear_toast(std::string_view tag) {
  std::string hashed = fnv1a64(tag);
  const size_t bytes = hashed.size();
  if (auto queued = start_toast_job([hashed = std::move(hashed)] { remove_toast_from_history(hashed); }, bytes);
      !queued) {
    LOG_DEBUG(kToastLog, "Notifications: history remove: {}", queued.error());
  }
}

size_t toast_threads_in_flight() {
  ToastWork& w = toast_work();
  std::lock_guard lock(w.mutex);
  return w.in_flight;
}

size_t toast_threads_running() {
  ToastWork& w = toast_work();
  std::lock_guard lock(w.mutex);
  return w.thread_alive ? 1 : 0;
}

}  // namespace vedur::notify
