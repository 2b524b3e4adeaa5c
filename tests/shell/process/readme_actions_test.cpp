// The README's examples of the control actions, typed as written into the real program: each is
// answered with a value, none refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

// The example messages of the README's table of control actions (its first column), and those
// its text gives for the action centre's toasts, as written.
std::vector<std::string> readme_action_examples() {
  const std::string readme = slurp(fs::path(VEDUR_FIXTURES) / ".." / ".." / "README.md");
  std::vector<std::string> out;
  const size_t table = readme.find("Control actions stand in for the user at the desktop");
  if (table == std::string::npos) return out;
  const size_t end = readme.find("\n\n", readme.find("| message |", table));
  const std::regex row(R"(^\| `(\{[^`]*\})` \|)", std::regex::multiline);
  const std::string rows = readme.substr(table, end - table);
  for (std::sregex_iterator it(rows.begin(), rows.end(), row), last; it != last; ++it) out.push_back((*it)[1]);
  const std::regex toast(R"re(`(\{"op":"toast","action":"(list|setting)"[^`]*\})`)re");
  for (std::sregex_iterator it(readme.begin(), readme.end(), toast), last; it != last; ++it) out.push_back((*it)[1]);
  return out;
}

}  // namespace

TEST(VedurProcessReadme, EveryControlActionExampleIsAnsweredAsWritten) {
  const std::vector<std::string> examples = readme_action_examples();
  ASSERT_GE(examples.size(), 11u) << "the README's examples were not found";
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
