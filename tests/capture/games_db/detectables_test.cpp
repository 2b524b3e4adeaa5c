// Reading the detectable-applications list: what it refuses (with the reason and byte offset
// it reports) and how an accepted list becomes the two indexes.

#include <gtest/gtest.h>

#include <string>

#include "capture/games/detectables.h"
#include "capture/games/normalize.h"
#include "support/log_capture.h"

namespace vedur::capture::games {
namespace {

// A valid application for the refusal rows to sit beside.
const std::string kGoodApp =
    R"({"id":"1","name":"Good Game","icon_hash":"h1","executables":[{"name":"good.exe","os":"win32"}]})";

struct RefusedCase {
  const char* label;
  std::string doc;
  const char* reason;   // a part of the reported reason
  long offset;          // the reported byte offset; -1: the document's size
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class DetectablesRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(DetectablesRefused, YieldsNothingWithItsReason) {
  const RefusedCase& c = GetParam();
  DetectablesOutcome out = read_detectables(c.doc);
  EXPECT_FALSE(out.db.has_value());
  EXPECT_NE(out.reason.find(c.reason), std::string::npos) << "reason: " << out.reason;
  const size_t want = c.offset < 0 ? c.doc.size() : static_cast<size_t>(c.offset);
  EXPECT_EQ(out.offset, want) << "reason: " << out.reason;
  EXPECT_FALSE(parse_detectables(c.doc).has_value());
}

std::string nested_arrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string cut_list() {
  // A long valid list cut inside a string, as the body cap leaves it.
  std::string doc = "[";
  for (int i = 0; i < 200; ++i) {
    if (i) doc += ',';
    doc += kGoodApp;
  }
  doc += "]";
  return doc.substr(0, doc.size() / 2 + 7);
}

std::string cut_list_reason_offset_doc() { return cut_list(); }

const RefusedCase kRefused[] = {
    {"empty_document", "", "unexpected end of the document", 0},
    {"whitespace_only", " \n", "unexpected end of the document", 2},
    {"empty_array", "[]", "indexes no executable", -1},
    {"empty_array_then_bytes", "[] x", "bytes after the array", 3},
    {"two_arrays", "[][]", "bytes after the array", 2},
    {"top_level_object", R"({"name":"x"})", "top level is not an array", 0},
    {"top_level_string", R"("x")", "top level is not an array", 0},
    {"not_json", "hello", "expected a JSON value", 0},
    {"trailing_comma_in_list", "[" + kGoodApp + ",]", "expected a value", 97},
    {"trailing_comma_in_object", R"([{"name":"a",}])", "expected a key", 13},
    {"app_not_object", "[1]", "an application is not an object", 1},
    {"missing_app_name", R"([{"id":"1","executables":[]}])", "has no \"name\"", 1},
    {"duplicate_name", R"([{"name":"a","name":"b"}])", "duplicate key \"name\"", 13},
    {"duplicate_escaped_key", R"([{"name":"a","n\u0061me":"b"}])", "duplicate key \"name\"", 13},
    {"id_number", R"([{"id":5,"name":"a"}])", "\"id\" is not a string or null", 7},
    {"icon_hash_bool", R"([{"icon_hash":true,"name":"a"}])", "\"icon_hash\" is not", 14},
    {"name_null", R"([{"name":null}])", "\"name\" is not a string", 9},
    {"executables_object", R"([{"name":"a","executables":{}}])", "\"executables\" is not an array",
     27},
    {"executable_not_object", R"([{"name":"a","executables":["a.exe"]}])",
     "an executable is not an object", 28},
    {"exe_missing_name", R"([{"name":"a","executables":[{"os":"win32"}]}])",
     "an executable has no \"name\"", 28},
    {"exe_duplicate_os", R"([{"name":"a","executables":[{"name":"a.exe","os":null,"os":null}]}])",
     "duplicate key \"os\"", 54},
    {"is_launcher_null", R"([{"name":"a","executables":[{"name":"a.exe","is_launcher":null}]}])",
     "\"is_launcher\" is not true or false", 58},
    {"is_launcher_string",
     R"([{"name":"a","executables":[{"name":"a.exe","is_launcher":"true"}]}])",
     "\"is_launcher\" is not true or false", 58},
    {"os_number", R"([{"name":"a","executables":[{"name":"a.exe","os":1}]}])",
     "\"os\" is not a string or null", 49},
    {"bad_utf8_in_ignored_string", "[{\"name\":\"a\",\"summary\":\"ok \xC3\x28\"}]",
     "ill-formed UTF-8", 27},
    {"bad_utf8_in_ignored_key", "[{\"name\":\"a\",\"s\xFF\":1}]", "ill-formed UTF-8", 15},
    {"overlong_utf8_in_name", "[{\"name\":\"\xC0\xAF\"}]", "ill-formed UTF-8", 10},
    {"utf8_surrogate_in_name", "[{\"name\":\"\xED\xA0\x80\"}]", "ill-formed UTF-8", 10},
    {"lone_surrogate_escape", R"([{"name":"\ud800x"}])", "unpaired surrogate", 10},
    {"lone_low_surrogate_escape", R"([{"name":"\udc00"}])", "unpaired surrogate", 10},
    {"control_char_in_string", "[{\"name\":\"a\tb\"}]", "control character", 11},
    {"bad_number_in_ignored", R"([{"name":"a","n":01}])", "expected ',' or '}'", 18},
    {"bad_escape", R"([{"name":"a\x"}])", "bad escape", 11},
    {"deep_nesting_ignored", "[{\"name\":\"a\",\"x\":" + nested_arrays(100000) + "}]",
     "nesting deeper than 256", 17 + 254},
    {"deep_nesting_top", nested_arrays(300), "an application is not an object", 1},
    {"cut_at_cap", cut_list_reason_offset_doc(), "unexpected end of the document", -1},
    {"nothing_indexable", R"([{"name":"a","executables":null},{"name":"b"}])",
     "indexes no executable", -1},
    {"only_other_platforms",
     R"([{"name":"a","executables":[{"name":"a","os":"linux"},{"name":"b.exe","os":"Win32"}]}])",
     "indexes no executable", -1},
    {"only_generic_names",
     R"([{"name":"a","executables":[{"name":" GAME.EXE "},{"name":""},{"name":"tools/"}]}])",
     "indexes no executable", -1},
};

INSTANTIATE_TEST_SUITE_P(Table, DetectablesRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Detectables, RefusalReasonAndOffsetGoToADebugLine) {
  test::LogCapture logs;
  EXPECT_FALSE(parse_detectables(R"([{"id":5,"name":"a"}])").has_value());
  auto lines = logs.matching("detectables refused");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, core::log::Level::Debug);
  EXPECT_EQ(lines[0].target, kGamesDbLogTarget);
  EXPECT_EQ(lines[0].message,
            "[GamesDb] detectables refused at byte 7: an application's \"id\" is not a string "
            "or null");
}

// ---- accepted lists: what the indexes hold ----

TEST(Detectables, IndexesExecutablesInListOrderWithTheirIds) {
  auto db = parse_detectables(R"([
    {"id":"10","name":"Alpha: One","icon_hash":"ha","aliases":[{"deep":[1,2.5e3,-0.1]}],
     "executables":[{"name":"alpha.exe","os":"win32","is_launcher":false},
                    {"name":"Bin\\Alpha.exe","os":"win32","is_launcher":true},
                    {"name":"alpha.exe","os":"win32"}]},
    {"id":"11","name":"alpha one","icon_hash":"hb",
     "executables":[{"name":"alpha.exe","os":null},{"os":"darwin","name":"alpha.exe"}]},
    {"name":"No Ids","id":"12","executables":[{"name":"  tools/x.exe\u3000"}]},
    {"name":"??","id":"13","icon_hash":"hq","executables":[{"name":"/lead.exe"}]},
    {"name":"\u00c9clair","executables":[{"name":"\u00c9CLAIR.exe"}]}
  ])");
  ASSERT_TRUE(db.has_value());

  const auto& alpha = db->by_exe.at("alpha.exe");
  ASSERT_EQ(alpha.size(), 4u);
  EXPECT_EQ(alpha[0], (GameEntry{"Alpha: One", "10", "ha", std::nullopt, false}));
  EXPECT_EQ(alpha[1], (GameEntry{"Alpha: One", "10", "ha", "bin/alpha.exe", true}));
  EXPECT_EQ(alpha[2], alpha[0]);  // the same executable twice: two identical entries
  EXPECT_EQ(alpha[3], (GameEntry{"alpha one", "11", "hb", std::nullopt, false}));

  // An id without an icon hash gives no pair: no by_name key, no ids on the entry.
  EXPECT_EQ(db->by_exe.at("x.exe").at(0),
            (GameEntry{"No Ids", std::nullopt, std::nullopt, "tools/x.exe", false}));
  EXPECT_EQ(db->by_exe.at("lead.exe").at(0).path_suffix, "/lead.exe");
  // Only ASCII capitals are lowered in executable names.
  EXPECT_TRUE(db->by_exe.count("\u00c9clair.exe"));
  EXPECT_FALSE(db->by_exe.count("\u00e9clair.exe"));

  // The first application of a normalised title keeps it; a title of punctuation takes "".
  ASSERT_EQ(db->by_name.size(), 2u);
  EXPECT_EQ(db->by_name.at("alphaone"), (GameIds{"10", "ha"}));
  EXPECT_EQ(db->by_name.at(""), (GameIds{"13", "hq"}));
  EXPECT_EQ(db->by_exe.size(), 4u);
}

TEST(Detectables, EscapesAreDecodedInKeptStrings) {
  auto db = parse_detectables(
      R"([{"id":"a\"b","name":"Caf\u00e9 \ud83c\udfae\/\\","icon_hash":"h","executables":[{"name":"e\u0078e.exe"}]}])");
  ASSERT_TRUE(db.has_value());
  const GameEntry& e = db->by_exe.at("exe.exe").at(0);
  EXPECT_EQ(e.name, "Caf\u00e9 \U0001F3AE/\\");
  EXPECT_EQ(e.id, "a\"b");
  EXPECT_EQ(db->by_name.count("caf\u00e9"), 1u);
}

TEST(Detectables, WhiteSpaceAroundTheArrayIsAllowed) {
  EXPECT_TRUE(parse_detectables(" \r\n\t[" + kGoodApp + "] \n").has_value());
}

}  // namespace
}  // namespace vedur::capture::games
