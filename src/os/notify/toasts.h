#pragma once
// Desktop toasts as the platform offers them: the process's application identity, toast data
// with bound values, XML documents, toast notifications, a notifier per application identity
// and the history of posted toasts. Where the toasts end up is a backend: the simulated
// desktop's action centre (action_centre.h) or, on a Linux desktop, the session's notification
// server (dbus_notifications.h). A click on a toast comes back through activation.h.
//
// Every call answers an HRESULT and takes its fault from the fault plan under the name given
// with it; a failing call leaves its message for com::error_info.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/com/com.h"

namespace vedur::os::notify {

using com::HResult;

// Codes of the toast platform (stand-in facility 0xA57).
inline constexpr HResult kXmlParseError = com::to_hr(0x8A570001);   // not a well-formed document
inline constexpr HResult kInvalidToast = com::to_hr(0x8A570002);    // not a toast document
inline constexpr HResult kNoToastBackend = com::to_hr(0x8A570003);  // nowhere to show toasts
inline constexpr HResult kBackendFailed = com::to_hr(0x8A570004);   // the backend refused

// SetCurrentProcessExplicitAppUserModelID ("SetCurrentProcessExplicitAppUserModelID" fault):
// the application identity the process claims. Empty or longer than 128 units: kInvalidArg.
HResult SetCurrentProcessExplicitAppUserModelID(std::u16string_view aumid);
std::optional<std::u16string> current_process_app_id();

// What the data of a toast binds: ordered values and a sequence number.
class NotificationData {
 public:
  // "NotificationData.Insert"
  HResult insert(std::u16string key, std::u16string value);
  // "NotificationData.SequenceNumber"
  HResult set_sequence_number(uint32_t n);
  const std::vector<std::pair<std::u16string, std::u16string>>& values() const { return values_; }
  uint32_t sequence_number() const { return sequence_; }

 private:
  std::vector<std::pair<std::u16string, std::u16string>> values_;
  uint32_t sequence_ = 0;
};
// "NotificationData"
HResult create_notification_data(std::shared_ptr<NotificationData>* out);

// An XML document, parsed strictly: well-formed, no document type, no entity of its own.
class XmlDocument {
 public:
  XmlDocument();
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;
  // "XmlDocument.LoadXml": kXmlParseError with the parser's message on a bad document.
  HResult load_xml(std::u16string_view text);
  // The document as the parser holds it (null before a successful load).
  void* native() const { return doc_; }

 private:
  void* doc_ = nullptr;
};
// "XmlDocument"
HResult create_xml_document(std::shared_ptr<XmlDocument>* out);

// What a toast shows, taken from its document: the texts as written (binding expressions such
// as {title} stand unfilled) and the attributes of the toast's elements.
struct ToastContent {
  std::string activation_type;  // "foreground" when the document gives none
  std::string launch;
  std::vector<std::string> texts;
  std::optional<std::string> image;            // the src of the app logo image
  std::string image_placement;
  std::string image_crop;
  bool silent = false;
};

class ToastNotification {
 public:
  explicit ToastNotification(ToastContent content) : content_(std::move(content)) {}
  // "ToastNotification.Data", ".Tag", ".Group", ".SuppressPopup"
  HResult put_data(std::shared_ptr<const NotificationData> data);
  HResult put_tag(std::u16string tag);
  HResult put_group(std::u16string group);
  HResult put_suppress_popup(bool suppress);

  const ToastContent& content() const { return content_; }
  const std::shared_ptr<const NotificationData>& data() const { return data_; }
  const std::u16string& tag() const { return tag_; }
  const std::u16string& group() const { return group_; }
  bool suppress_popup() const { return suppress_; }

 private:
  ToastContent content_;
  std::shared_ptr<const NotificationData> data_;
  std::u16string tag_;
  std::u16string group_;
  bool suppress_ = false;
};
// "ToastNotification": reads the toast out of a loaded document; kInvalidToast unless its root
// is <toast> with one <visual><binding> holding <text> elements.
HResult create_toast_notification(const XmlDocument& doc, std::shared_ptr<ToastNotification>* out);

enum class NotificationSetting : uint32_t {
  Enabled = 0,
  DisabledForApplication = 1,
  DisabledForUser = 2,
  DisabledByGroupPolicy = 3,
  DisabledByManifest = 4,
};

enum class NotificationUpdateResult : uint32_t { Succeeded = 0, Failed = 1, NotificationNotFound = 2 };

// A toast as a backend shows it: the bindings filled from its data.
struct ShownToast {
  uint64_t id = 0;  // the backend's own number
  std::string app_id;
  std::string tag;
  std::string group;
  std::string title;  // the first text line
  std::string body;   // the second text line
  std::string launch;
  std::string activation_type;
  std::optional<std::string> image;
  bool popup = true;  // false: straight to the action centre
  uint32_t sequence = 0;
  // The text lines as the document has them, and the values their bindings take.
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, std::string>> values;
};

// Fills title and body from the lines and the values ({key} becomes the value bound to key;
// text without a binding stays as written).
void fill_toast_texts(ShownToast& toast);

// Where toasts go. Methods may be called from any thread.
class ToastBackend {
 public:
  virtual ~ToastBackend() = default;
  virtual std::string name() const = 0;
  // Shows a toast; one with the same app id, tag and group (tag not empty) is replaced.
  virtual HResult show(ShownToast toast) = 0;
  // Changes the texts of the toast with that tag and group in place.
  virtual HResult update(const std::string& app_id, const std::string& tag, const std::string& group,
                         const std::vector<std::pair<std::string, std::string>>& values, uint32_t sequence,
                         NotificationUpdateResult* result) = 0;
  virtual HResult setting(const std::string& app_id, NotificationSetting* out) = 0;
  virtual HResult remove(const std::string& app_id, const std::string& tag, const std::string& group) = 0;
};

// The backend toasts go to now (the simulated action centre unless another was chosen).
std::shared_ptr<ToastBackend> toast_backend();
void set_toast_backend(std::shared_ptr<ToastBackend> backend);

class ToastNotifier {
 public:
  ToastNotifier(std::u16string app_id, std::shared_ptr<ToastBackend> backend)
      : app_id_(std::move(app_id)), backend_(std::move(backend)) {}
  // "ToastNotifier.Show": fills the bindings ({key} in a text line becomes the data's value).
  HResult show(const ToastNotification& toast);
  // "ToastNotifier.UpdateWithTagAndGroup"
  HResult update_with_tag_and_group(const NotificationData& data, std::u16string_view tag,
                                    std::u16string_view group, NotificationUpdateResult* result);
  // "ToastNotifier.Setting"
  HResult get_setting(NotificationSetting* out);

 private:
  std::u16string app_id_;
  std::shared_ptr<ToastBackend> backend_;
};
// "CreateToastNotifierWithId": kInvalidArg for an empty id.
HResult create_toast_notifier_with_id(std::u16string_view app_id, std::shared_ptr<ToastNotifier>* out);

class ToastHistory {
 public:
  explicit ToastHistory(std::shared_ptr<ToastBackend> backend) : backend_(std::move(backend)) {}
  // "ToastNotificationHistory.RemoveGroupedTagWithId"
  HResult remove_grouped_tag_with_id(std::u16string_view tag, std::u16string_view group,
                                     std::u16string_view app_id);

 private:
  std::shared_ptr<ToastBackend> backend_;
};
// "ToastNotificationManager.History"
HResult get_toast_history(std::shared_ptr<ToastHistory>* out);

}  // namespace vedur::os::notify
