#include "os/notify/toasts.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "core/text.h"
#include "os/notify/action_centre.h"
#include "os/sim/fault_plan.h"

namespace vedur::os::notify {

namespace {

// One rule for every call of this module: a planned failure fails it with its code and leaves
// its message; an empty one succeeds with nothing.
sim::Planned toast_fault(std::string_view call) {
  sim::Planned f = sim::planned(call);
  if (f.fail) com::set_error_info(com::to_hr(f.code), f.message);
  return f;
}

HResult fail_with(HResult hr, std::string message) {
  com::set_error_info(hr, std::move(message));
  return hr;
}

void register_toast_messages() {
  static const bool once = [] {
    com::register_message(kXmlParseError, "The XML document is not well formed.");
    com::register_message(kInvalidToast, "The XML document is not a toast.");
    com::register_message(kNoToastBackend, "No notification service is available.");
    com::register_message(kBackendFailed, "The notification service refused the request.");
    return true;
  }();
  (void)once;
}

struct AppId {
  std::mutex mutex;
  std::optional<std::u16string> value;
};
AppId& app_id_slot() {
  static auto* s = new AppId();
  return *s;
}

struct BackendSlot {
  std::mutex mutex;
  std::shared_ptr<ToastBackend> backend;
};
BackendSlot& backend_slot() {
  static auto* s = new BackendSlot();
  return *s;
}

std::string utf8(std::u16string_view s) { return core::utf16_to_utf8_lossy(s); }

std::string attr(xmlNode* node, const char* name) {
  xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!v) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

bool has_attr(xmlNode* node, const char* name) {
  return xmlHasProp(node, reinterpret_cast<const xmlChar*>(name)) != nullptr;
}

bool named(xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

std::string content_of(xmlNode* node) {
  xmlChar* v = xmlNodeGetContent(node);
  if (!v) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

// "{key}" replaced by the value bound to key; text without a binding stays as written.
std::string fill_bindings(const std::string& text, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('{', i);
    const size_t close = open == std::string::npos ? open : text.find('}', open);
    if (close == std::string::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, open - i);
    const std::string key = text.substr(open + 1, close - open - 1);
    bool bound = false;
    for (auto& [k, v] : values) {
      if (k == key) {
        out += v;
        bound = true;
        break;
      }
    }
    if (!bound) out += text.substr(open, close - open + 1);
    i = close + 1;
  }
  return out;
}

}  // namespace

void fill_toast_texts(ShownToast& toast) {
  toast.title = toast.lines.empty() ? std::string() : fill_bindings(toast.lines[0], toast.values);
  toast.body = toast.lines.size() > 1 ? fill_bindings(toast.lines[1], toast.values) : std::string();
}

HResult SetCurrentProcessExplicitAppUserModelID(std::u16string_view aumid) {
  register_toast_messages();
  if (auto f = toast_fault("SetCurrentProcessExplicitAppUserModelID")) return f.fail ? com::to_hr(f.code) : com::kOk;
  if (aumid.empty() || aumid.size() > 128) return com::kInvalidArg;
  AppId& s = app_id_slot();
  std::lock_guard lock(s.mutex);
  s.value = std::u16string(aumid);
  return com::kOk;
}

std::optional<std::u16string> current_process_app_id() {
  AppId& s = app_id_slot();
  std::lock_guard lock(s.mutex);
  return s.value;
}

HResult NotificationData::insert(std::u16string key, std::u16string value) {
  if (auto f = toast_fault("NotificationData.Insert"); f.fail) return com::to_hr(f.code);
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return com::kOk;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
  return com::kOk;
}

HResult NotificationData::set_sequence_number(uint32_t n) {
  if (auto f = toast_fault("NotificationData.SequenceNumber"); f.fail) return com::to_hr(f.code);
  sequence_ = n;
  return com::kOk;
}

HResult create_notification_data(std::shared_ptr<NotificationData>* out) {
  if (!out) return com::kPointer;
  out->reset();
  if (auto f = toast_fault("NotificationData")) return f.fail ? com::to_hr(f.code) : com::kOk;
  *out = std::make_shared<NotificationData>();
  return com::kOk;
}

XmlDocument::XmlDocument() = default;

XmlDocument::~XmlDocument() {
  if (doc_) xmlFreeDoc(static_cast<xmlDoc*>(doc_));
}

HResult XmlDocument::load_xml(std::u16string_view text) {
  register_toast_messages();
  if (auto f = toast_fault("XmlDocument.LoadXml"); f.fail) return com::to_hr(f.code);
  const std::string bytes = utf8(text);
  xmlParserCtxtPtr ctx = xmlNewParserCtxt();
  if (!ctx) return com::kOutOfMemory;
  xmlDoc* doc = xmlCtxtReadMemory(ctx, bytes.data(), static_cast<int>(bytes.size()), nullptr, "UTF-8",
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  std::string message;
  if (!doc) {
    const xmlError* e = xmlCtxtGetLastError(ctx);
    message = e && e->message ? core::trim_unicode_space(e->message) : "parse error";
    if (e) message = "line " + std::to_string(e->line) + ": " + message;
  }
  xmlFreeParserCtxt(ctx);
  if (!doc) return fail_with(kXmlParseError, std::move(message));
  // No document type: a toast has none, and none may bring entities of its own.
  if (doc->intSubset || doc->extSubset) {
    xmlFreeDoc(doc);
    return fail_with(kXmlParseError, "a document type is not allowed");
  }
  if (doc_) xmlFreeDoc(static_cast<xmlDoc*>(doc_));
  doc_ = doc;
  return com::kOk;
}

HResult create_xml_document(std::shared_ptr<XmlDocument>* out) {
  if (!out) return com::kPointer;
  out->reset();
  if (auto f = toast_fault("XmlDocument")) return f.fail ? com::to_hr(f.code) : com::kOk;
  *out = std::make_shared<XmlDocument>();
  return com::kOk;
}

HResult create_toast_notification(const XmlDocument& doc, std::shared_ptr<ToastNotification>* out) {
  register_toast_messages();
  if (!out) return com::kPointer;
  out->reset();
  if (auto f = toast_fault("ToastNotification")) return f.fail ? com::to_hr(f.code) : com::kOk;
  auto* xml = static_cast<xmlDoc*>(doc.native());
  if (!xml) return fail_with(kInvalidToast, "the document is empty");
  xmlNode* root = xmlDocGetRootElement(xml);
  if (!root || !named(root, "toast")) return fail_with(kInvalidToast, "the root element is not <toast>");
  ToastContent c;
  c.activation_type = has_attr(root, "activationType") ? attr(root, "activationType") : "foreground";
  if (c.activation_type != "foreground" && c.activation_type != "background" && c.activation_type != "protocol") {
    return fail_with(kInvalidToast, "unknown activationType " + c.activation_type);
  }
  c.launch = attr(root, "launch");
  xmlNode* binding = nullptr;
  int visuals = 0;
  for (xmlNode* n = root->children; n; n = n->next) {
    if (named(n, "visual")) {
      ++visuals;
      for (xmlNode* b = n->children; b; b = b->next) {
        if (named(b, "binding") && !binding) binding = b;
      }
    } else if (named(n, "audio")) {
      c.silent = attr(n, "silent") == "true";
    }
  }
  if (visuals != 1 || !binding) return fail_with(kInvalidToast, "a toast needs one <visual> with a <binding>");
  for (xmlNode* n = binding->children; n; n = n->next) {
    if (named(n, "text")) {
      c.texts.push_back(content_of(n));
    } else if (named(n, "image")) {
      if (!has_attr(n, "src")) return fail_with(kInvalidToast, "an <image> needs a src");
      c.image = attr(n, "src");
      c.image_placement = attr(n, "placement");
      c.image_crop = attr(n, "hint-crop");
    }
  }
  if (c.texts.empty()) return fail_with(kInvalidToast, "a toast needs a <text>");
  *out = std::make_shared<ToastNotification>(std::move(c));
  return com::kOk;
}

HResult ToastNotification::put_data(std::shared_ptr<const NotificationData> data) {
  if (auto f = toast_fault("ToastNotification.Data"); f.fail) return com::to_hr(f.code);
  if (!data) return com::kPointer;
  data_ = std::move(data);
  return com::kOk;
}

HResult ToastNotification::put_tag(std::u16string tag) {
  if (auto f = toast_fault("ToastNotification.Tag"); f.fail) return com::to_hr(f.code);
  if (tag.size() > 64) return com::kInvalidArg;
  tag_ = std::move(tag);
  return com::kOk;
}

HResult ToastNotification::put_group(std::u16string group) {
  if (auto f = toast_fault("ToastNotification.Group"); f.fail) return com::to_hr(f.code);
  if (group.size() > 64) return com::kInvalidArg;
  group_ = std::move(group);
  return com::kOk;
}

HResult ToastNotification::put_suppress_popup(bool suppress) {
  if (auto f = toast_fault("ToastNotification.SuppressPopup"); f.fail) return com::to_hr(f.code);
  suppress_ = suppress;
  return com::kOk;
}

std::shared_ptr<ToastBackend> toast_backend() {
  BackendSlot& s = backend_slot();
  std::lock_guard lock(s.mutex);
  if (!s.backend) s.backend = ActionCentre::global();
  return s.backend;
}

void set_toast_backend(std::shared_ptr<ToastBackend> backend) {
  std::shared_ptr<ToastBackend> previous;  // let go outside the lock
  BackendSlot& s = backend_slot();
  std::lock_guard lock(s.mutex);
  previous = std::move(s.backend);
  s.backend = std::move(backend);
}

HResult ToastNotifier::show(const ToastNotification& toast) {
  if (auto f = toast_fault("ToastNotifier.Show")) return f.fail ? com::to_hr(f.code) : com::kOk;
  if (!backend_) return kNoToastBackend;
  ShownToast shown;
  shown.app_id = utf8(app_id_);
  shown.tag = utf8(toast.tag());
  shown.group = utf8(toast.group());
  const auto& c = toast.content();
  const NotificationData* data = toast.data().get();
  shown.lines = c.texts;
  if (data) {
    for (auto& [k, v] : data->values()) shown.values.emplace_back(utf8(k), utf8(v));
  }
  fill_toast_texts(shown);
  shown.launch = c.launch;
  shown.activation_type = c.activation_type;
  shown.image = c.image;
  shown.popup = !toast.suppress_popup();
  shown.sequence = data ? data->sequence_number() : 0;
  return backend_->show(std::move(shown));
}

HResult ToastNotifier::update_with_tag_and_group(const NotificationData& data, std::u16string_view tag,
                                                 std::u16string_view group, NotificationUpdateResult* result) {
  if (!result) return com::kPointer;
  if (auto f = toast_fault("ToastNotifier.UpdateWithTagAndGroup")) {
    if (f.fail) return com::to_hr(f.code);
    *result = NotificationUpdateResult::Failed;
    return com::kOk;
  }
  if (!backend_) return kNoToastBackend;
  std::vector<std::pair<std::string, std::string>> values;
  for (auto& [k, v] : data.values()) values.emplace_back(utf8(k), utf8(v));
  return backend_->update(utf8(app_id_), utf8(tag), utf8(group), values, data.sequence_number(), result);
}

HResult ToastNotifier::get_setting(NotificationSetting* out) {
  if (!out) return com::kPointer;
  if (auto f = toast_fault("ToastNotifier.Setting"); f.fail) return com::to_hr(f.code);
  if (!backend_) return kNoToastBackend;
  return backend_->setting(utf8(app_id_), out);
}

HResult create_toast_notifier_with_id(std::u16string_view app_id, std::shared_ptr<ToastNotifier>* out) {
  register_toast_messages();
  if (!out) return com::kPointer;
  out->reset();
  if (auto f = toast_fault("CreateToastNotifierWithId")) return f.fail ? com::to_hr(f.code) : com::kOk;
  if (app_id.empty()) return com::kInvalidArg;
  *out = std::make_shared<ToastNotifier>(std::u16string(app_id), toast_backend());
  return com::kOk;
}

HResult ToastHistory::remove_grouped_tag_with_id(std::u16string_view tag, std::u16string_view group,
                                                 std::u16string_view app_id) {
  if (auto f = toast_fault("ToastNotificationHistory.RemoveGroupedTagWithId")) {
    return f.fail ? com::to_hr(f.code) : com::kOk;
  }
  if (!backend_) return kNoToastBackend;
  return backend_->remove(utf8(app_id), utf8(tag), utf8(group));
}

HResult get_toast_history(std::shared_ptr<ToastHistory>* out) {
  register_toast_messages();
  if (!out) return com::kPointer;
  out->reset();
  if (auto f = toast_fault("ToastNotificationManager.History")) return f.fail ? com::to_hr(f.code) : com::kOk;
  *out = std::make_shared<ToastHistory>(toast_backend());
  return com::kOk;
}

}  // namespace vedur::os::notify
