#include "os/shell/gtk/ipc_bridge.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace vedur::os::shell::gtk {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void allow_origin(SchemeResponse& r, std::string_view origin) {
  r.headers.emplace_back("Access-Control-Allow-Origin", origin.empty() ? "*" : std::string(origin));
}

}  // namespace

std::string origin_of(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  size_t end = url.find_first_of("/?#", sep + 3);
  return std::string(url.substr(0, end));
}

std::string calling_frame_url(std::string_view origin, std::string_view referer) {
  if (origin.empty()) return std::string(referer);
  if (origin == "null") return {};
  if (!referer.empty() && origin_of(referer) == origin) return std::string(referer);
  return std::string(origin) + "/";
}

Result<std::string> command_of_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    int hi = i + 1 < path.size() ? hex_value(path[i + 1]) : -1;
    int lo = i + 2 < path.size() ? hex_value(path[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Err("broken escape in the command name");
    char decoded = static_cast<char>(hi * 16 + lo);
    if (decoded == '\0') return Err("NUL in the command name");
    out.push_back(decoded);
    i += 2;
  }
  if (out.empty()) return Err("no command named");
  return out;
}

Result<Payload> payload_of(const Headers& headers, Bytes body) {
  auto kind = headers.find(std::string(kBodyKindHeader));
  if (kind != headers.end() && kind->second == "json") {
    auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded()) return Err("the body is not one JSON text");
    return Payload{std::move(value)};
  }
  return Payload{std::move(body)};
}

SchemeResponse response_of(Answer answer, std::string_view origin) {
  SchemeResponse r;
  allow_origin(r, origin);
  switch (answer.kind) {
    case Answer::Kind::Json:
      r.status = 200;
      r.headers.emplace_back("Content-Type", "application/json");
      r.body.assign(answer.json.begin(), answer.json.end());
      break;
    case Answer::Kind::Bytes:
      r.status = 200;
      r.headers.emplace_back("Content-Type", "application/octet-stream");
      r.body = std::move(answer.bytes);
      r.hold = std::move(answer.hold);
      break;
    case Answer::Kind::Reject:
      r.status = 400;
      r.headers.emplace_back("Content-Type", "application/json");
      r.body.assign(answer.json.begin(), answer.json.end());
      break;
  }
  return r;
}

SchemeResponse response_of(const ChannelMessage& message, std::string_view origin) {
  if (const auto* bytes = std::get_if<Bytes>(&message)) {
    return response_of(Answer{Answer::Kind::Bytes, {}, *bytes}, origin);
  }
  return response_of(Answer{Answer::Kind::Json, dump_json(std::get<nlohmann::json>(message)), {}},
                     origin);
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  std::string out = "window.__VEDUR_IPC__&&window.__VEDUR_IPC__.__event(";
  out += dump_json(nlohmann::json(std::string(event)));
  out += ",";
  out += payload_json;
  out += ");";
  return out;
}

std::string channel_notice_script(uint32_t channel, uint64_t index) {
  return fmt::format("window.__VEDUR_IPC__&&window.__VEDUR_IPC__.__channel({},{});", channel, index);
}

}  // namespace vedur::os::shell::gtk
