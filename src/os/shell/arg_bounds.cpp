#include "os/shell/arg_bounds.h"

#include <fmt/format.h>

#include <vector>

#include <nlohmann/json.hpp>

namespace vedur::os::shell {

using nlohmann::json;

std::string longer_than(std::string_view key, size_t bytes) {
  return fmt::format("\"{}\" is longer than {} bytes", key, bytes);
}

Status check_text(std::string_view key, std::string_view text, size_t bytes) {
  if (text.size() > bytes) return Err(longer_than(key, bytes));
  return Ok();
}

Status check_headers(const Headers& headers, size_t bytes) {
  size_t together = 0;
  for (const auto& [name, value] : headers) {
    together += name.size() + value.size();
    if (together > bytes) return Errf("\"headers\" are longer than {} bytes together", bytes);
  }
  return Ok();
}

namespace {

// The length of `text` written as a JSON string, quotes and escapes included.
size_t json_string_length(std::string_view text) {
  size_t n = 2;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 2;
    } else if (c < 0x20) {
      n += 6;
    } else {
      n += 1;
    }
  }
  return n;
}

// Walks `value` without recursion, calling `visit(node)` for every value in it, the containers
// before what they hold; stops as soon as `visit` answers false. Answers whether it walked all.
template <class Visit>
bool walk(const json& value, Visit visit) {
  std::vector<const json*> stack{&value};
  while (!stack.empty()) {
    const json* node = stack.back();
    stack.pop_back();
    if (!visit(*node)) return false;
    if (node->is_array() || node->is_object()) {
      for (auto it = node->begin(); it != node->end(); ++it) stack.push_back(&*it);
    }
  }
  return true;
}

}  // namespace

size_t json_text_length(const json& value, size_t limit) {
  size_t total = 0;
  walk(value, [&](const json& node) {
    switch (node.type()) {
      case json::value_t::null: total += 4; break;
      case json::value_t::boolean: total += node.get<bool>() ? 4 : 5; break;
      case json::value_t::string: total += json_string_length(node.get_ref<const std::string&>()); break;
      case json::value_t::number_integer:
        total += fmt::formatted_size("{}", node.get<int64_t>());
        break;
      case json::value_t::number_unsigned:
        total += fmt::formatted_size("{}", node.get<uint64_t>());
        break;
      case json::value_t::array:
        total += 2 + (node.empty() ? 0 : node.size() - 1);
        break;
      case json::value_t::object: {
        total += 2 + (node.empty() ? 0 : node.size() - 1);
        for (auto it = node.begin(); it != node.end() && total <= limit; ++it) {
          total += json_string_length(it.key()) + 1;
        }
        break;
      }
      default:
        total += node.dump().size();  // a floating-point number, as the writer writes it
        break;
    }
    return total <= limit;
  });
  return total;
}

namespace {

const ArgBound* bound_of(std::span<const ArgBound> bounds, std::string_view member) {
  for (const auto& b : bounds) {
    if (b.member == member) return &b;
  }
  return nullptr;
}

// Every text in `value`, and every member name of an object in it, at most `bytes`; its values
// (`value` itself too) counted into `values`, at most kMaxArgValues in all.
Status check_each(std::string_view key, const json& value, size_t bytes, size_t& values) {
  const auto too_many = [] { return Errf("the arguments hold more than {} values", kMaxArgValues); };
  if (++values > kMaxArgValues) return too_many();
  Status fault = Ok();
  // A container's items are counted before they are walked, so a long list is refused at once.
  walk(value, [&](const json& node) {
    if (node.is_string()) {
      fault = check_text(key, node.get_ref<const std::string&>(), bytes);
    } else if (node.is_array() || node.is_object()) {
      values += node.size();
      if (values > kMaxArgValues) {
        fault = too_many();
      } else if (node.is_object()) {
        for (auto m = node.begin(); m != node.end() && fault; ++m) fault = check_text(key, m.key(), bytes);
      }
    }
    return bool(fault);
  });
  return fault;
}

// A list's texts joined with a separator between each two; any other item counts a byte, and
// is checked as a value of its own (its values counted into `values`).
Status check_joined(std::string_view key, const json& list, size_t bytes, size_t& values) {
  size_t joined = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const json& item = list[i];
    if (item.is_string()) {
      joined += item.get_ref<const std::string&>().size();
    } else {
      if (auto each = check_each(key, item, bytes, values); !each) return each;
      joined += 1;
    }
    joined += i > 0 ? 1 : 0;
    if (joined > bytes) return Errf("\"{}\" are longer than {} bytes joined", key, bytes);
  }
  return Ok();
}

}  // namespace

Status check_args(const Payload& payload, const Headers& headers, std::span<const ArgBound> bounds) {
  if (auto h = check_headers(headers, kMaxHeaderBytes); !h) return h;
  const auto* args = std::get_if<json>(&payload);
  if (!args) return Ok();
  size_t values = 0;
  // Arguments that are not an object have no members a command reads: they are counted.
  if (!args->is_object()) return check_each("args", *args, kDefaultArgTextBytes, values);
  ++values;
  for (auto it = args->begin(); it != args->end(); ++it) {
    const std::string& member = it.key();
    const ArgBound* declared = bound_of(bounds, member);
    if (!declared && member.size() > kDefaultArgTextBytes) {
      return Errf("a member name of the arguments is longer than {} bytes", kDefaultArgTextBytes);
    }
    const size_t bytes = declared ? declared->bytes : kDefaultArgTextBytes;
    const ArgMeasure measure = declared ? declared->measure : ArgMeasure::EachText;
    if (measure == ArgMeasure::Json) {
      if (++values > kMaxArgValues) return Errf("the arguments hold more than {} values", kMaxArgValues);
      if (json_text_length(*it, bytes) > bytes) return Errf("\"{}\" is longer than {} bytes as JSON", member, bytes);
      continue;
    }
    if (measure == ArgMeasure::Joined && it->is_array()) {
      if (++values > kMaxArgValues) return Errf("the arguments hold more than {} values", kMaxArgValues);
      if (auto joined = check_joined(member, *it, bytes, values); !joined) return joined;
      continue;
    }
    if (auto each = check_each(member, *it, bytes, values); !each) return each;
  }
  return Ok();
}

}  // namespace vedur::os::shell
