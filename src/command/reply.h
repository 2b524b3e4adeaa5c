#pragma once
// A command's successful answer: a JSON text or raw bytes.

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "os/shell/ipc.h"

namespace vedur::command {

class Reply {
 public:
  static Reply null() { return Reply(std::string("null")); }
  static Reply json(const nlohmann::json& value) { return Reply(os::shell::dump_json(value)); }
  // A record: its keys stay in field order.
  static Reply record(const nlohmann::ordered_json& value) {
    return Reply(os::shell::dump_json(value));
  }
  // A JSON text the caller wrote itself (for number forms the JSON library does not write).
  static Reply raw_json(std::string text) { return Reply(std::move(text)); }
  static Reply bytes(os::shell::Bytes data) { return Reply(std::move(data)); }
  // Bytes with what stays alive while the transport holds them (os::shell::Answer::hold).
  static Reply bytes(os::shell::Bytes data, std::shared_ptr<void> hold) {
    Reply r(std::move(data));
    r.hold_ = std::move(hold);
    return r;
  }

  // No answer yet: the command took its call's LaterAnswer (Call::answer_later) and answers
  // through it once it knows, from whatever thread; the dispatcher leaves the call to it.
  static Reply later() {
    Reply r(std::string{});
    r.later_ = true;
    return r;
  }

  bool is_later() const { return later_; }
  bool is_bytes() const { return std::holds_alternative<os::shell::Bytes>(value_); }
  const std::string& json_text() const { return std::get<std::string>(value_); }
  const os::shell::Bytes& data() const { return std::get<os::shell::Bytes>(value_); }
  os::shell::Bytes take_data() { return std::move(std::get<os::shell::Bytes>(value_)); }
  std::shared_ptr<void> take_hold() { return std::move(hold_); }

 private:
  explicit Reply(std::string json_text) : value_(std::move(json_text)) {}
  explicit Reply(os::shell::Bytes data) : value_(std::move(data)) {}
  std::variant<std::string, os::shell::Bytes> value_;
  std::shared_ptr<void> hold_;
  bool later_ = false;
};

// Gives the call its one answer: the reply (JSON or bytes), or the rejection with the error
// text. A later() reply gives none.
void answer_call(os::shell::Responder& responder, Result<Reply> outcome);

}  // namespace vedur::command
