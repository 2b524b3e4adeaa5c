// The control socket's documented examples, typed as written into the real program: each control
// action of docs/control-socket.md is answered with a value, none refused, and the README's first
// session is answered as it shows.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

const fs::path kCheckout = fs::path(VEDUR_FIXTURES) / ".." / "..";

// The example messages of the table of control actions in docs/control-socket.md (its first
// column), and those its text gives for the action centre's toasts, as written.
std::vector<std::string> documented_action_examples() {
  const std::string doc = slurp(kCheckout / "docs" / "control-socket.md");
  std::vector<std::string> out;
  const size_t table = doc.find("Control actions stand in for the user at the desktop");
  if (table == std::string::npos) return out;
  const size_t end = doc.find("\n\n", doc.find("| message |", table));
  const std::regex row(R"(^\| `(\{[^`]*\})` \|)", std::regex::multiline);
  const std::string rows = doc.substr(table, end - table);
  for (std::sregex_iterator it(rows.begin(), rows.end(), row), last; it != last; ++it) out.push_back((*it)[1]);
  const std::regex toast(R"re(`(\{"op":"toast","action":"(list|setting)"[^`]*\})`)re");
  for (std::sregex_iterator it(doc.begin(), doc.end(), toast), last; it != last; ++it) out.push_back((*it)[1]);
  return out;
}

// The lines of the README's first session (its JSON block under "## A first session"), in order:
// the greeting, then each line typed followed by what came back.
std::vector<std::string> readme_first_session() {
  const std::string readme = slurp(kCheckout / "README.md");
  std::vector<std::string> out;
  const size_t section = readme.find("\n## A first session\n");
  if (section == std::string::npos) return out;
  const size_t open = readme.find("```json\n", section);
  const size_t next_section = readme.find("\n## ", section + 1);
  if (open == std::string::npos || open > next_section) return out;
  const size_t close = readme.find("\n```", open + 8);
  std::istringstream block(readme.substr(open + 8, close - (open + 8)));
  for (std::string line; std::getline(block, line);) out.push_back(line);
  return out;
}

// A value as the first session shows it, against the one the program gave: the same kind of
// JSON; null where it shows null; the same names where it shows an object; for a text (a folder),
// the same last two names of the path (the rest is the machine's).
void expect_like(const json& shown, const json& real) {
  EXPECT_EQ(shown.type_name(), std::string(real.type_name())) << real.dump().substr(0, 300);
  if (shown.is_object() && real.is_object()) {
    std::vector<std::string> shown_keys, real_keys;
    for (auto& [k, v] : shown.items()) shown_keys.push_back(k);
    for (auto& [k, v] : real.items()) real_keys.push_back(k);
    EXPECT_EQ(shown_keys, real_keys);
  }
  if (shown.is_string() && real.is_string()) {
    const fs::path a = shown.get<std::string>(), b = real.get<std::string>();
    EXPECT_EQ(a.filename(), b.filename());
    EXPECT_EQ(a.parent_path().filename(), b.parent_path().filename());
    EXPECT_TRUE(b.is_absolute()) << b;
  }
}

}  // namespace

TEST(VedurProcessReadme, EveryControlActionExampleIsAnsweredAsWritten) {
  const std::vector<std::string> examples = documented_action_examples();
  ASSERT_GE(examples.size(), 11u) << "the control actions' examples were not found in docs/control-socket.md";
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  for (const std::string& example : examples) {
    SCOPED_TRACE(example);
    const json message = json::parse(example, nullptr, false);
    ASSERT_TRUE(message.is_object());
    // Each on a connection of its own: a page declared by one example stays with its connection.
    ControlClient client(home.control_socket());
    const json reply = client.send_text(example + "\n", message.value("id", json()));
    EXPECT_EQ(reply["type"], "resolve") << reply.dump().substr(0, 300);
  }
  ControlClient client(home.control_socket());
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}

// The README's first session typed as written, on one connection: the greeting comes first, each
// line is answered under its id as the session shows (a resolve, with the value shown where it
// does not depend on the machine), and the program ends with 0.
TEST(VedurProcessReadme, TheFirstSessionIsAnsweredAsShown) {
  const std::vector<std::string> lines = readme_first_session();
  ASSERT_GE(lines.size(), 4u) << "the README's first session was not found";
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  const json greeting = json::parse(lines.front(), nullptr, false);
  expect_like(greeting, client.hello());
  EXPECT_EQ(client.hello()["type"], greeting["type"]);
  EXPECT_EQ(client.hello()["app"], greeting["app"]);
  size_t typed = 0;
  bool quit = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const json line = json::parse(lines[i], nullptr, false);
    ASSERT_TRUE(line.is_object());
    if (line.contains("cmd") || line.contains("op")) {
      ASSERT_LT(i + 1, lines.size()) << "a line typed without its answer";
      const json shown = json::parse(lines[i + 1], nullptr, false);
      ASSERT_TRUE(shown.is_object());
      ASSERT_EQ(shown["id"], line["id"]) << "the answer shown after a line is not its own";
      const json reply = client.send_text(lines[i] + "\n", line["id"]);
      EXPECT_EQ(reply["type"], shown["type"]) << reply.dump().substr(0, 300);
      expect_like(shown.value("value", json()), reply.value("value", json()));
      quit = quit || line.value("cmd", "") == "quit_now";
      ++typed;
      ++i;
    } else {
      ADD_FAILURE() << "a line of the session that is neither typed nor an answer";
    }
  }
  EXPECT_GE(typed, 3u);
  ASSERT_TRUE(quit) << "the first session does not end the program";
  EXPECT_EQ(vedur.wait(), 0);
}
