#include "command/call.h"

#include <openssl/crypto.h>

#include <limits>

#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"
#include "os/shell/arg_bounds.h"

namespace vedur::command {

namespace {

using nlohmann::json;

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string:
      return fmt::format("string {}", os::shell::dump_json(json(core::echo_start(v.get_ref<const std::string&>()))));
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    default: return "bytes";
  }
}

std::string wrong_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// A text of at most `bound.bytes` (named `name` in the refusal), or its cut where the bound cuts;
// only what is kept is copied.
Result<std::string> as_bounded_text(const json& v, std::string_view name, const TextBound& bound) {
  if (!v.is_string()) return Err(wrong_type(v, "a string"));
  const std::string& text = v.get_ref<const std::string&>();
  // A text for the log is measured as the log writes it (a control character as its escape).
  if (bound.cut) return core::log::cut_for_record(text, bound.bytes);
  if (text.size() <= bound.bytes) return text;
  return Err(os::shell::longer_than(name, bound.bytes));
}

Result<bool> as_bool(const json& v) {
  if (!v.is_boolean()) return Err(wrong_type(v, "a boolean"));
  return v.get<bool>();
}

Result<uint32_t> as_unsigned(const json& v, uint32_t max, std::string_view expected) {
  // A parsed non-negative integer is unsigned; one built in code may be signed.
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0) {
    return Errf("invalid value: integer `{}`, expected {}", v.get<int64_t>(), expected);
  }
  if (v.is_number_integer()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max) return Errf("invalid value: integer `{}`, expected {}", n, expected);
    return static_cast<uint32_t>(n);
  }
  return Err(wrong_type(v, expected));
}

Result<std::vector<std::string>> as_text_list(const json& v, std::string_view name, const TextBound& bound) {
  if (!v.is_array()) return Err(wrong_type(v, "a sequence of strings"));
  if (v.size() > bound.items) return Errf("\"{}\" holds more than {} texts", name, bound.items);
  for (const auto& item : v) {
    if (!item.is_string()) return Err(wrong_type(item, "a string"));
    if (item.get_ref<const std::string&>().size() > bound.bytes) {
      return Errf("\"{}\" holds a text longer than {} bytes", name, bound.bytes);
    }
  }
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(item.get<std::string>());
  return out;
}

Result<ShellLabels> as_labels(const json& v, std::string_view name, const TextBound& bound) {
  constexpr std::string_view kExpected =
      "an object with the texts open, quit, settings, edit, view and window";
  ShellLabels labels;
  std::pair<const char*, std::string*> fields[] = {
      {"open", &labels.open}, {"quit", &labels.quit}, {"settings", &labels.settings},
      {"edit", &labels.edit}, {"view", &labels.view}, {"window", &labels.window},
  };
  // The six texts may also come as an array in the same order.
  if (v.is_array()) {
    if (v.size() != std::size(fields)) {
      return Errf("invalid length {}, expected an array of {} texts", v.size(), std::size(fields));
    }
    for (size_t i = 0; i < std::size(fields); ++i) {
      auto text = as_bounded_text(v[i], fmt::format("{}.{}", name, fields[i].first), bound);
      if (!text) return tl::unexpected(text.error());
      *fields[i].second = std::move(*text);
    }
    return labels;
  }
  if (!v.is_object()) return Err(wrong_type(v, kExpected));
  for (auto& [key, out] : fields) {
    auto it = v.find(key);
    if (it == v.end()) return Errf("missing field `{}`", key);
    auto text = as_bounded_text(*it, fmt::format("{}.{}", name, key), bound);
    if (!text) return tl::unexpected(text.error());
    *out = std::move(*text);
  }
  return labels;
}

bool is_optional(ParamKind k) {
  return k == ParamKind::OptText || k == ParamKind::OptBool || k == ParamKind::OptU8 ||
         k == ParamKind::OptU32;
}

}  // namespace

Call::Call(std::string_view name, std::span<const ParamSpec> params,
           os::shell::CommandRequest request, core::Runtime* runtime)
    : name_(name), params_(params), request_(std::move(request)), runtime_(runtime) {}

Status Call::bind() {
  values_.clear();
  values_.reserve(params_.size());
  for (const auto& spec : params_) {
    auto v = bind_one(spec);
    if (!v) return tl::unexpected(v.error());
    values_.push_back(std::move(*v));
  }
  return Ok();
}

Result<Call::Value> Call::bind_one(const ParamSpec& spec) const {
  switch (spec.kind) {
    case ParamKind::App:
      return Value{};
    case ParamKind::Request:
      if (auto headers = os::shell::check_headers(request_.headers, spec.bound.bytes); !headers) {
        return Errf("invalid args `headers` for command `{}`: {}", name_, headers.error());
      }
      return Value{};
    case ParamKind::LaunchUrlState: {
      auto state = request_.app.state<LaunchUrl>();
      if (!state) {
        return Errf("invalid args `state` for command `{}`: state `LaunchUrl` is not managed",
                    name_);
      }
      return Value{std::move(state)};
    }
    default:
      break;
  }

  auto fail = [&](const std::string& reason) -> Result<Value> {
    return Errf("invalid args `{}` for command `{}`: {}", spec.key, name_, reason);
  };

  if (std::holds_alternative<os::shell::Bytes>(request_.payload)) {
    return fail(fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload", name_,
        spec.key));
  }
  const json& payload = std::get<json>(request_.payload);
  const json* v = nullptr;
  if (payload.is_object()) {
    auto it = payload.find(spec.key);
    if (it != payload.end()) v = &*it;
  }
  if (is_optional(spec.kind)) {
    if (!v || v->is_null()) return Value{};
  } else if (!v) {
    return fail(fmt::format("command {} missing required key {}", name_, spec.key));
  }

  auto take = [&](auto result) -> Result<Value> {
    if (!result) return fail(result.error());
    return Value{std::move(*result)};
  };
  switch (spec.kind) {
    case ParamKind::Text:
    case ParamKind::OptText:
      return take(as_bounded_text(*v, spec.key, spec.bound));
    case ParamKind::Bool:
    case ParamKind::OptBool:
      return take(as_bool(*v));
    case ParamKind::U8:
    case ParamKind::OptU8:
      return take(as_unsigned(*v, 0xFF, "an unsigned 8-bit integer"));
    case ParamKind::U16:
      return take(as_unsigned(*v, 0xFFFF, "an unsigned 16-bit integer"));
    case ParamKind::U32:
    case ParamKind::OptU32:
      return take(as_unsigned(*v, 0xFFFFFFFF, "an unsigned 32-bit integer"));
    case ParamKind::TextList:
      return take(as_text_list(*v, spec.key, spec.bound));
    case ParamKind::Labels:
      return take(as_labels(*v, spec.key, spec.bound));
    case ParamKind::Channel: {
      auto text = as_bounded_text(*v, spec.key, spec.bound);
      if (!text) return fail(text.error());
      auto id = parse_channel_id(*text);
      if (!id) {
        return fail(fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format",
                                core::echo_start(*text), kChannelPrefix));
      }
      return Value{os::shell::IpcChannel(*id, request_.channels)};
    }
    default:
      break;
  }
  return fail("unsupported parameter kind");
}

const Call::Value& Call::value(std::string_view key, ParamKind kind) const {
  for (size_t i = 0; i < params_.size(); ++i) {
    if (params_[i].key == key && params_[i].kind == kind) {
      if (i >= values_.size()) core::panic(fmt::format("{}: {} read before binding", name_, key));
      return values_[i];
    }
  }
  core::panic(fmt::format("command {} declares no parameter {} of that kind", name_, key));
}

const std::string& Call::text(std::string_view key) const {
  return std::get<std::string>(value(key, ParamKind::Text));
}
bool Call::boolean(std::string_view key) const {
  return std::get<bool>(value(key, ParamKind::Bool));
}
uint8_t Call::u8(std::string_view key) const {
  return static_cast<uint8_t>(std::get<uint32_t>(value(key, ParamKind::U8)));
}
uint16_t Call::u16(std::string_view key) const {
  return static_cast<uint16_t>(std::get<uint32_t>(value(key, ParamKind::U16)));
}
uint32_t Call::u32(std::string_view key) const {
  return std::get<uint32_t>(value(key, ParamKind::U32));
}
const std::vector<std::string>& Call::texts(std::string_view key) const {
  return std::get<std::vector<std::string>>(value(key, ParamKind::TextList));
}
std::optional<std::string> Call::opt_text(std::string_view key) const {
  const auto& v = value(key, ParamKind::OptText);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}
void Call::release_request() {
  request_.payload.emplace<nlohmann::json>();
  os::shell::Headers().swap(request_.headers);
}

std::optional<std::string> Call::take_secret_text(std::string_view key) {
  (void)value(key, ParamKind::OptText);  // declared and bound, or a panic
  std::optional<std::string> out;
  for (size_t i = 0; i < params_.size(); ++i) {
    if (params_[i].key != key || params_[i].kind != ParamKind::OptText) continue;
    if (auto* s = std::get_if<std::string>(&values_[i])) out = std::move(*s);
    values_[i] = std::monostate{};
  }
  if (auto* payload = std::get_if<nlohmann::json>(&request_.payload); payload && payload->is_object()) {
    auto it = payload->find(std::string(key));
    if (it != payload->end() && it->is_string()) {
      auto& text = it->get_ref<std::string&>();
      if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
      *it = nullptr;
    }
  }
  return out;
}
std::optional<bool> Call::opt_bool(std::string_view key) const {
  const auto& v = value(key, ParamKind::OptBool);
  if (auto* b = std::get_if<bool>(&v)) return *b;
  return std::nullopt;
}
std::optional<uint8_t> Call::opt_u8(std::string_view key) const {
  const auto& v = value(key, ParamKind::OptU8);
  if (auto* n = std::get_if<uint32_t>(&v)) return static_cast<uint8_t>(*n);
  return std::nullopt;
}
std::optional<uint32_t> Call::opt_u32(std::string_view key) const {
  const auto& v = value(key, ParamKind::OptU32);
  if (auto* n = std::get_if<uint32_t>(&v)) return *n;
  return std::nullopt;
}
const os::shell::IpcChannel& Call::channel(std::string_view key) const {
  return std::get<os::shell::IpcChannel>(value(key, ParamKind::Channel));
}
const ShellLabels& Call::labels(std::string_view key) const {
  return std::get<ShellLabels>(value(key, ParamKind::Labels));
}
LaunchUrl& Call::launch_url() const {
  return *std::get<std::shared_ptr<LaunchUrl>>(value("", ParamKind::LaunchUrlState));
}

namespace {

os::shell::Answer answer_of(Reply& reply) {
  if (reply.is_bytes()) return os::shell::Answer{os::shell::Answer::Kind::Bytes, {}, reply.take_data(), reply.take_hold()};
  return os::shell::Answer{os::shell::Answer::Kind::Json, reply.json_text(), {}};
}

}  // namespace

void LaterAnswer::commit(Reply reply) {
  if (reply.is_later()) return;
  responder_.commit(answer_of(reply));
}

std::function<bool()> Call::claim_answer() const {
  return [responder = request_.responder]() mutable { return responder.claim(); };
}

void answer_call(os::shell::Responder& responder, Result<Reply> outcome) {
  if (!outcome) {
    responder.reject(nlohmann::json(outcome.error()));
  } else if (outcome->is_later()) {
    return;
  } else if (outcome->is_bytes()) {
    responder.resolve_bytes(outcome->take_data(), outcome->take_hold());
  } else {
    responder.resolve_json(outcome->json_text());
  }
}

bool carries_text(ParamKind kind) {
  switch (kind) {
    case ParamKind::Text:
    case ParamKind::OptText:
    case ParamKind::TextList:
    case ParamKind::Labels:
    case ParamKind::Channel:
    case ParamKind::Request:
      return true;
    default:
      return false;
  }
}

std::optional<std::string> bound_problem(const ParamSpec& spec) {
  const std::string_view name = spec.key.empty() ? std::string_view("the request") : spec.key;
  if (!carries_text(spec.kind)) {
    if (spec.bound.bytes || spec.bound.items || spec.bound.cut) return fmt::format("{} carries no text to bound", name);
    return std::nullopt;
  }
  if (spec.bound.bytes == 0) return fmt::format("{} has no bound for its text", name);
  if ((spec.kind == ParamKind::TextList) != (spec.bound.items != 0)) {
    return fmt::format("{}: only a list has a most of items, and a list has one", name);
  }
  if (spec.bound.cut && spec.kind != ParamKind::Text && spec.kind != ParamKind::OptText) {
    return fmt::format("{}: only a text is cut", name);
  }
  return std::nullopt;
}

Status check_call(std::string_view name, std::span<const ParamSpec> params, os::shell::CommandRequest& request) {
  Call call(name, params, std::move(request));
  Status bound = call.bind();
  os::shell::CommandRequest& checked = call.request_;
  if (bound) {
    bool takes_request = false;
    auto* payload = std::get_if<json>(&checked.payload);
    json kept = json::object();
    for (size_t i = 0; i < params.size(); ++i) {
      const ParamSpec& spec = params[i];
      if (spec.kind == ParamKind::Request) takes_request = true;
      if (spec.key.empty() || !payload || !payload->is_object()) continue;
      auto it = payload->find(spec.key);
      if (it == payload->end()) continue;
      const auto& value = call.values_[i];
      if (spec.kind == ParamKind::Labels) {
        const auto& labels = std::get<ShellLabels>(value);
        kept[std::string(spec.key)] = json{{"open", labels.open}, {"quit", labels.quit}, {"settings", labels.settings},
                                           {"edit", labels.edit},  {"view", labels.view}, {"window", labels.window}};
      } else if (spec.bound.cut && std::holds_alternative<std::string>(value)) {
        kept[std::string(spec.key)] = std::get<std::string>(value);
      } else {
        kept[std::string(spec.key)] = std::move(*it);
      }
    }
    // What no parameter takes goes here, with the request's own copy of the rest.
    if (!takes_request) {
      checked.payload.emplace<json>(std::move(kept));
      os::shell::Headers().swap(checked.headers);
    } else if (payload) {
      *payload = std::move(kept);
    }
  }
  request = std::move(checked);
  return bound;
}

}  // namespace vedur::command
