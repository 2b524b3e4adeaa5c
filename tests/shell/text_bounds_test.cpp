// The bounds of the texts the program's commands take: every text parameter of the table has
// one, the check before the loop (check_request) refuses a text past it, cuts frontend_log's
// message for its record and lets go of what no parameter takes, and docs/control-socket.md
// states each bound as the table holds it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/log.h"
#include "os/shell/app.h"
#include "shell/commands.h"
#include "shell/dispatch.h"
#include "shell/logging.h"

using namespace vedur;
using namespace vedur::shell;
using nlohmann::json;
using os::shell::Bytes;
using os::shell::CommandRequest;

namespace {

const std::filesystem::path kCheckout = std::filesystem::path(VEDUR_FIXTURES) / ".." / "..";

CommandRequest request_of(const std::string& name, os::shell::Payload payload, os::shell::Headers headers = {}) {
  CommandRequest r;
  r.name = name;
  r.payload = std::move(payload);
  r.headers = std::move(headers);
  return r;
}

// The row of docs/control-socket.md that states a parameter's bound.
std::string doc_row(const CommandSpec& spec, const ParamSpec& param) {
  const auto& b = param.bound;
  std::string what;
  switch (param.kind) {
    case ParamKind::TextList: what = fmt::format("{} texts of {} bytes each", b.items, b.bytes); break;
    case ParamKind::Labels: what = fmt::format("{} bytes each", b.bytes); break;
    case ParamKind::Request: what = fmt::format("{} bytes together", b.bytes); break;
    default: what = fmt::format("{} bytes{}", b.bytes, b.cut ? ", then cut" : ""); break;
  }
  const std::string key = param.kind == ParamKind::Request ? "headers" : fmt::format("`{}`", param.key);
  return fmt::format("| `{}` | {} | {} |", spec.name, key, what);
}

}  // namespace

// The program does not start with a text parameter left unbounded (the table's index checks
// each one as it is built); this states the same of the table as built, and what the check
// finds wrong with a parameter's bound.
TEST(TextBounds, EveryTextParameterOfTheTableHasItsBound) {
  size_t texts = 0;
  for (const auto& spec : command_table()) {
    for (const auto& param : spec.params) {
      EXPECT_EQ(command::bound_problem(param), std::nullopt) << spec.name << " " << param.key;
      texts += command::carries_text(param.kind) ? 1 : 0;
    }
  }
  EXPECT_GT(texts, 0u);
  using command::ParamKind;
  struct Row {
    command::ParamSpec param;
    std::optional<std::string> problem;
  };
  const Row rows[] = {
      {{"t", ParamKind::Text}, "t has no bound for its text"},
      {{"t", ParamKind::OptText, command::up_to(1)}, std::nullopt},
      {{"l", ParamKind::TextList, command::up_to(8)}, "l: only a list has a most of items, and a list has one"},
      {{"l", ParamKind::TextList, command::list_of(2, 8)}, std::nullopt},
      {{"c", ParamKind::Channel}, "c has no bound for its text"},
      {{"labels", ParamKind::Labels, command::cut_past(8)}, "labels: only a text is cut"},
      {{"", ParamKind::Request}, "the request has no bound for its text"},
      {{"n", ParamKind::U32, command::up_to(8)}, "n carries no text to bound"},
      {{"n", ParamKind::U32}, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(command::bound_problem(row.param), row.problem) << row.param.key;
}

// Each text parameter's bound is stated in docs/control-socket.md, and every row there is one
// of the table's.
TEST(TextBounds, TheDocsStateEveryBoundAsTheTableHoldsIt) {
  std::ifstream in(kCheckout / "docs" / "control-socket.md");
  ASSERT_TRUE(in) << "docs/control-socket.md";
  std::stringstream text;
  text << in.rdbuf();
  std::set<std::string> documented;
  std::istringstream lines(text.str());
  std::set<std::string> names;
  for (const auto& spec : command_table()) names.insert(fmt::format("| `{}` |", spec.name));
  for (std::string line; std::getline(lines, line);) {
    for (const auto& name : names) {
      if (line.starts_with(name)) documented.insert(line);
    }
  }
  std::set<std::string> expected;
  for (const auto& spec : command_table()) {
    for (const auto& param : spec.params) {
      if (command::carries_text(param.kind)) expected.insert(doc_row(spec, param));
    }
  }
  std::string missing;
  for (const auto& row : expected) {
    if (!documented.contains(row)) missing += row + "\n";
  }
  EXPECT_EQ(missing, "") << "rows the docs should hold";
  std::string extra;
  for (const auto& row : documented) {
    if (!expected.contains(row)) extra += row + "\n";
  }
  EXPECT_EQ(extra, "") << "rows of the docs no bound of the table states";
}

// The check refuses a text past its bound with the bound, and repeats nothing of it; a text at
// its bound passes. A name no command has is answered not found, with the name's start only.
TEST(TextBounds, TheCheckRefusesATextPastItsBoundWithoutRepeatingIt) {
  const std::string huge(1 << 20, 'x');
  struct Row {
    std::string name;
    json args;
    std::string refusal;  // empty: passes
  };
  const Row rows[] = {
      {"set_keep_awake", {{"level", std::string(64, 'l')}}, ""},
      {"set_keep_awake", {{"level", std::string(65, 'l')}},
       "invalid args `level` for command `set_keep_awake`: \"level\" is longer than 64 bytes"},
      {"sync_clip_hotkey", {{"bind", huge}},
       "invalid args `bind` for command `sync_clip_hotkey`: \"bind\" is longer than 256 bytes"},
      {"sync_voice_hotkey", {{"action", "mute"}, {"bind", huge}},
       "invalid args `bind` for command `sync_voice_hotkey`: \"bind\" is longer than 256 bytes"},
      {"show_notification",
       {{"title", "t"}, {"body", huge}, {"suppressPopup", false}, {"count", 1}},
       "invalid args `body` for command `show_notification`: \"body\" is longer than 4096 bytes"},
      {"set_shell_labels",
       {{"labels", {{"open", "o"}, {"quit", huge}, {"settings", "s"}, {"edit", "e"}, {"view", "v"}, {"window", "w"}}}},
       "invalid args `labels` for command `set_shell_labels`: \"labels.quit\" is longer than 256 bytes"},
      {"resolve_games", {{"keys", json::array({"a.exe", huge})}},
       "invalid args `keys` for command `resolve_games`: \"keys\" holds a text longer than 1024 bytes"},
      {"resolve_games", {{"keys", json(std::vector<std::string>(4097, "a.exe"))}},
       "invalid args `keys` for command `resolve_games`: \"keys\" holds more than 4096 texts"},
      {"enable_native_capture_preview", {{"channel", "__CHANNEL__:" + huge}},
       "invalid args `channel` for command `enable_native_capture_preview`: \"channel\" is longer than 64 bytes"},
      {"read_local_clip", {{"path", huge}},
       "invalid args `path` for command `read_local_clip`: \"path\" is longer than 4096 bytes"},
      {"set_stream_watchers", {{"count", huge}},
       "invalid args `count` for command `set_stream_watchers`: invalid type: string \"" + std::string(64, 'x') +
           "\u2026\", expected an unsigned 32-bit integer"},
      {"no_such_command" + huge, json::object(), "Command no_such_command" + std::string(49, 'x') + "\u2026 not found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name.substr(0, 40) + " " + row.args.dump().substr(0, 80));
    CommandRequest r = request_of(row.name, row.args);
    Status checked = check_request(r);
    if (row.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), row.refusal);
    }
  }
}

// frontend_log's message is cut before the call goes on, so that its record carries the start
// of the page's text and says how much of the page's text was left out, and is not cut again by
// the log. A message whose written form fits the record goes as it is.
TEST(TextBounds, TheCheckCutsAPagesLogMessageForItsRecord) {
  // A line feed first: its written form ("\n") is a byte longer than the message.
  for (const size_t size : {kFrontendMessageRoom - 1, kFrontendMessageRoom, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string message(size, 'm');
    message[0] = '\n';
    CommandRequest r = request_of("frontend_log", json{{"level", "warn"}, {"message", message}});
    ASSERT_TRUE(check_request(r));
    const std::string kept = std::get<json>(r.payload)["message"].get<std::string>();
    const std::string record = std::string(kFrontendPrefix) + kept;
    std::string storage;
    EXPECT_TRUE(core::log::written_message(record, storage) == core::log::escape_control(record)) << "not cut again";
    EXPECT_LE(core::log::escape_control(record).size(), core::log::kMaxLogMessage);
    if (size < kFrontendMessageRoom) {
      EXPECT_TRUE(kept == message) << "a message that fits goes whole";
      continue;
    }
    const size_t note = kept.rfind(" \u2026 (");
    ASSERT_NE(note, std::string::npos) << kept.substr(kept.size() - 40);
    const size_t left_out = std::stoull(kept.substr(note + 6));
    EXPECT_EQ(kept.substr(note), fmt::format(" \u2026 ({} bytes more)", left_out));
    EXPECT_EQ(note + left_out, size) << "the note counts the page's bytes left out";
    EXPECT_TRUE(kept.substr(0, note) == message.substr(0, note)) << "the start of the page's text";
    EXPECT_GT(note, kFrontendMessageRoom - 64) << "the record keeps nearly all the room";
  }
}

// What the check lets through is what the parameters take: members no parameter names go, and
// a raw body and headers where the command reads none; a raw-body command keeps its body and
// has its headers bounded together.
TEST(TextBounds, TheCheckLetsGoOfWhatNoParameterTakes) {
  CommandRequest r = request_of("set_keep_awake", json{{"level", "display"}, {"junk", json::array({1, 2, 3})}},
                                {{"x-extra", "1"}});
  ASSERT_TRUE(check_request(r));
  EXPECT_EQ(std::get<json>(r.payload), (json{{"level", "display"}}));
  EXPECT_TRUE(r.headers.empty());

  CommandRequest labels = request_of(
      "set_shell_labels",
      json{{"labels", {{"open", "O"}, {"quit", "Q"}, {"settings", "S"}, {"edit", "E"}, {"view", "V"}, {"window", "W"},
                       {"more", std::string(1000, 'm')}}}});
  ASSERT_TRUE(check_request(labels));
  EXPECT_EQ(std::get<json>(labels.payload)["labels"],
            (json{{"open", "O"}, {"quit", "Q"}, {"settings", "S"}, {"edit", "E"}, {"view", "V"}, {"window", "W"}}));

  CommandRequest no_keys = request_of("quit_now", Bytes(1 << 20, 7), {{"x", "y"}});
  ASSERT_TRUE(check_request(no_keys));
  EXPECT_EQ(std::get<json>(no_keys.payload), json::object()) << "a body no command reads is let go";
  EXPECT_TRUE(no_keys.headers.empty());

  CommandRequest trim = request_of("trim_clip", Bytes(16, 1), {{"x-start-ms", "0"}, {"x-end-ms", "10"}});
  ASSERT_TRUE(check_request(trim));
  EXPECT_EQ(std::get<Bytes>(trim.payload).size(), 16u);
  EXPECT_EQ(trim.headers.size(), 2u);
  CommandRequest heavy = request_of("mix_clip_audio", Bytes(16, 1),
                                    {{"x-keep", "1"}, {"x-pad", std::string(os::shell::kMaxHeaderBytes, 'p')}});
  Status refused = check_request(heavy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid args `headers` for command `mix_clip_audio`: \"headers\" are longer than 65536 bytes together");
}
