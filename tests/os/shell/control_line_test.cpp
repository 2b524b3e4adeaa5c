// Reading one control line, and giving it up once the exit has begun: the scan before the parse
// finds the id wherever it stands at the top level, so a line given up is answered under it; the
// scan, the parse and a body's decoding each stop at their next look once the flag is raised;
// and a body decoded a piece at a time fails exactly as its whole text would.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "os/shell/headless/control_line.h"
#include "os/shell/headless/control_server.h"

using namespace vedur;
using namespace vedur::os::shell::headless;
using nlohmann::json;

namespace {

constexpr size_t kDepth = 64;
// Several times what the readers take between two looks at the flag.
constexpr size_t kLong = size_t{1} << 20;

std::atomic<bool> raised{true};
std::atomic<bool> lowered{false};

}  // namespace

TEST(ControlLine, ALineGivenUpIsAnsweredUnderItsIdWhereverItStands) {
  const std::string pad(kLong, 'p');
  std::string escapes;
  while (escapes.size() < kLong) escapes += "\\n";
  struct Row {
    const char* name;
    std::string line;
    json answer;  // the whole answer line
  };
  const json shutting_down = "the application is shutting down";
  const std::vector<Row> rows = {
      {"first", R"({"id":7,"cmd":"x","args":{"label":")" + pad + R"("}})",
       {{"type", "reject"}, {"id", 7}, {"error", shutting_down}}},
      {"last, after a long text", R"({"args":{"label":")" + pad + R"("},"cmd":"x","id":"seven"})",
       {{"type", "reject"}, {"id", "seven"}, {"error", shutting_down}}},
      {"last, after a long text of escapes", R"({"args":{"label":")" + escapes + R"("},"cmd":"x","id":8})",
       {{"type", "reject"}, {"id", 8}, {"error", shutting_down}}},
      {"with spaces, after a body", R"({ "cmd" : "x" , "body" : ")" + std::string(kLong, 'A') + R"(" , "id" : 7.5 })",
       {{"type", "reject"}, {"id", 7.5}, {"error", shutting_down}}},
      {"an object", R"({"cmd":"x","args":{"label":")" + pad + R"("},"id":{"n":[1,2]}})",
       {{"type", "reject"}, {"id", {{"n", {1, 2}}}}, {"error", shutting_down}}},
      {"twice: the last counts, as in the parse", R"({"id":1,"args":{"label":")" + pad + R"("},"id":2})",
       {{"type", "reject"}, {"id", 2}, {"error", shutting_down}}},
      {"only inside an argument", R"({"args":{"id":3,"label":")" + pad + R"("},"cmd":"x"})",
       {{"type", "error"}, {"error", shutting_down}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Long texts are passed over whole: even with the flag raised the scan reaches the id.
    const LineShape shape = scan_line(row.line, kDepth, raised);
    EXPECT_FALSE(shape.given_up);
    EXPECT_EQ(json::parse(given_up_line(row.line, shape)), row.answer);
  }
}

// A line given up is answered under its id as the client wrote it, not as the parser would write
// the value again.
TEST(ControlLine, ALineGivenUpEchoesItsIdAsWritten) {
  const std::string pad(kLong, 'p');
  for (const std::string& id : {std::string("123456789012345678901234567890"), std::string("-0"), std::string("1e2"),
                                std::string("1.50"), std::string(R"("caf\u00e9")"), std::string("[1.0, -0]")}) {
    SCOPED_TRACE(id);
    for (const std::string& line : {R"({"id":)" + id + R"(,"cmd":"x","args":{"label":")" + pad + R"("}})",
                                    R"({"cmd":"x","args":{"label":")" + pad + R"("},"\u0069d":)" + id + "}"}) {
      EXPECT_EQ(given_up_line(line, scan_line(line, kDepth, raised)),
                R"({"type":"reject","id":)" + id + R"(,"error":"the application is shutting down"})");
    }
  }
}

// A text's end is the first quote no escape takes: escaped quotes and escaped backslashes next
// to quotes, one after another and at the text's ends (a Windows folder, "C:\\clips\\"), are
// passed over as the parser reads them. Where each text ends shows in what follows it: the id
// right after it is found where it is, a body after it is found (to be decoded apart), and the
// brackets in a text after it are passed over with that text, not taken for nesting.
TEST(ControlLine, TheScanFindsEachTextsEndAmongEscapedQuotesAndBackslashes) {
  const std::vector<std::string> texts = {
      R"(a\"b)",  R"(\"\")",     R"(\\\\)",      R"(\\\"\\\"\\\")",
      R"(\\)",   R"(x\\\"y)",  R"(\u0022\"\\)", "",
      R"(C:\\clips\\)", R"(\\\\server\\share\\)",
  };
  // Deeper than the limit the scan is given below, were its brackets taken for nesting.
  const std::string brackets(8, '[');
  constexpr size_t kShallow = 4;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    struct Line {
      const char* name;
      std::string line;
    };
    const std::vector<Line> lines = {
        {"an id after it", R"({"label":")" + text + R"(","id":5})"},
        {"an id after it, inside", R"({"args":{"label":")" + text + R"(","n":"\""},"id":"k\"9"})"},
        {"a body after it", R"({"label":")" + text + R"(","body":"QUJD","id":5})"},
        {"brackets in a text after it", R"({"label":")" + text + R"(","n":")" + brackets + R"(","id":5})"},
    };
    for (const Line& l : lines) {
      SCOPED_TRACE(l.name);
      const json parsed = json::parse(l.line, nullptr, false);
      ASSERT_TRUE(parsed.is_object()) << "the fixture is a line the parser reads";
      const LineShape shape = scan_line(l.line, kShallow, lowered);
      EXPECT_FALSE(shape.given_up);
      EXPECT_FALSE(shape.too_deep);
      if (shape.id_end == std::string_view::npos) {
        ADD_FAILURE() << "no id found";
      } else {
        EXPECT_EQ(json::parse(l.line.substr(shape.id_begin, shape.id_end - shape.id_begin), nullptr, false),
                  parsed["id"]);
      }
      if (parsed.contains("body")) {
        EXPECT_EQ(shape.body_end == std::string_view::npos
                      ? std::string("(none)")
                      : l.line.substr(shape.body_begin, shape.body_end - shape.body_begin),
                  "QUJD");
      }
    }
  }
}

// The scan given up in the white space after the id (a client's line of much white space, the
// exit coming while it is scanned) has found the id: the line is answered under it. Given up in
// white space before the id's value, it has not, and the answer is an error line.
TEST(ControlLine, AnIdFollowedByWhiteSpaceIsFoundWhenTheScanIsGivenUpThere) {
  const std::string spaces(kLong, ' ');
  const std::string blank_lines(kLong, '\n');
  struct Row {
    const char* name;
    std::string line;
    json id;  // none: the answer is an error line
  };
  const std::vector<Row> rows = {
      {"a number", R"({"id":7)" + spaces + R"(,"cmd":"x"})", 7},
      {"a text", R"({ "id" : "seven")" + blank_lines + R"(,"cmd":"x"})", "seven"},
      {"an object", R"({"id":{"n":[1, 2]} )" + spaces + R"(,"cmd":"x"})", {{"n", {1, 2}}}},
      {"the last id, before the white space", R"({"id":1,"cmd":"x","id":2)" + spaces + "}", 2},
      {"white space before the value", R"({"id":)" + spaces + R"(7,"cmd":"x"})", nullptr},
      {"white space before the colon", R"({"id")" + spaces + R"(:7,"cmd":"x"})", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(json::parse(row.line, nullptr, false).is_object()) << "the fixture is a line the parser reads";
    const LineShape shape = scan_line(row.line, kDepth, raised);
    EXPECT_TRUE(shape.given_up) << "the white space is more than the scan takes between two looks";
    const json answer = json::parse(given_up_line(row.line, shape));
    if (row.id.is_null()) {
      EXPECT_EQ(answer, json({{"type", "error"}, {"error", "the application is shutting down"}}));
    } else {
      EXPECT_EQ(answer, json({{"type", "reject"}, {"id", row.id}, {"error", "the application is shutting down"}}));
    }
  }
}

// Every answer to a line that is refused before it is parsed or given up at the exit is a line
// of valid UTF-8 JSON, whatever bytes the line's id holds: an id that is not UTF-8 (a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate, a byte no UTF-8 has) is
// not echoed, and the answer is an error line; an id of valid UTF-8 is echoed as it came.
TEST(ControlLine, AnswersToLinesAreValidUtf8WhateverTheirIdHolds) {
  struct Row {
    const char* name;
    std::string id;  // between the quotes
    bool echoed;
  };
  const std::vector<Row> rows = {
      {"a stray continuation byte", "a\x80" "b", false},
      {"a sequence cut short", "\xe2\x82", false},
      {"an overlong slash", "\xc0\xaf", false},
      {"a surrogate", "\xed\xa0\x80", false},
      {"a byte no UTF-8 has", "\xff", false},
      {"letters of three scripts and a picture", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
  };
  const std::string pad(kLong, 'p');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string quoted = "\"" + row.id + "\"";
    const std::string refused = refusal_line("{\"id\":" + quoted + ",\"cmd\":\"x\"", "line longer than 9 bytes");
    const std::string line = "{\"id\":" + quoted + ",\"args\":{\"label\":\"" + pad + "\"}}";
    const std::string given_up = given_up_line(line, scan_line(line, kDepth, raised));
    for (const std::string& answer : {refused, given_up}) {
      // The parser takes only valid UTF-8.
      const json parsed = json::parse(answer, nullptr, false);
      ASSERT_FALSE(parsed.is_discarded()) << answer;
      if (row.echoed) {
        EXPECT_EQ(parsed.value("type", ""), "reject") << answer;
        EXPECT_EQ(parsed.value("id", json()), json::parse(quoted)) << answer;
      } else {
        EXPECT_EQ(parsed.value("type", ""), "error") << answer;
      }
    }
  }
}

TEST(ControlLine, EachStepStopsAtItsNextLookOnceTheExitHasBegun) {
  // A line of many values: the scan walks it a character at a time.
  std::string values = R"({"id":1,"args":{"n":[)";
  for (size_t i = 0; values.size() < kLong; ++i) values += "0,";
  values += R"(0]},"cmd":"x"})";
  const std::string text = R"({"args":{"label":")" + std::string(kLong, 't') + R"("},"cmd":"x","id":1})";
  const std::vector<uint8_t> bytes(kLong, 0xa5);
  const json body = core::base64_encode(std::span<const uint8_t>(bytes));

  EXPECT_TRUE(scan_line(values, kDepth, raised).given_up) << "the scan of many values";
  EXPECT_TRUE(parse_line(text, raised).is_discarded()) << "the parse of a long text";
  auto decoded = message_body(body, {}, raised);
  ASSERT_FALSE(decoded) << "the decoding of a body";
  EXPECT_EQ(decoded.error(), "the application is shutting down");

  // Without the flag each reads the line whole.
  const LineShape shape = scan_line(values, kDepth, lowered);
  EXPECT_FALSE(shape.given_up);
  EXPECT_EQ(shape.id_end - shape.id_begin, 1u);
  const json parsed = parse_line(text, lowered);
  ASSERT_TRUE(parsed.is_object());
  EXPECT_EQ(parsed["args"]["label"].get_ref<const std::string&>().size(), kLong);
  decoded = message_body(body, {}, lowered);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, bytes);
}

TEST(ControlLine, ABodyDecodedInPiecesFailsAsItsWholeTextWould) {
  const std::string good = core::base64_encode(std::span<const uint8_t>(std::vector<uint8_t>(kLong + 1, 0x3c)));
  ASSERT_EQ(good.back(), '=');
  struct Row {
    const char* name;
    std::string text;
  };
  std::vector<Row> rows;
  auto with = [&](const char* name, size_t at, std::string_view put) {
    std::string t = good;
    t.replace(at, put.size(), put);
    rows.push_back({name, t});
  };
  with("a bad symbol past the first piece", kLong / 2 + 3, "*");
  with("padding inside", kLong / 2, "==");
  with("a bad last symbol", good.size() - 3, "AB");
  rows.push_back({"one symbol too many", good.substr(0, good.size() - 2) + "AAA"});
  rows.push_back({"padding missing", good.substr(0, good.size() - 1)});
  rows.push_back({"padding too long", good + "="});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto whole = core::base64_decode(row.text, core::Base64Padding::Canonical);
    ASSERT_FALSE(whole);
    const auto decoded = message_body(json(row.text), {}, lowered);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "\"body\": " + whole.error());
  }
  const auto decoded = message_body(json(good), {}, lowered);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, std::vector<uint8_t>(kLong + 1, 0x3c));
}
