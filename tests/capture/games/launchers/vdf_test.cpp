// The VDF tokenizer: quoted strings and braces only, the escape rule, depth kept at 0 or more.
#include <gtest/gtest.h>

#include "capture/games/vdf.h"

using vedur::capture::games::read_vdf_pairs;
using vedur::capture::games::read_vdf_tokens;
using vedur::capture::games::VdfToken;

TEST(VdfTokens, TableOfTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<VdfToken> tokens;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"one pair", R"("a" "b")", {{"a", 0, "b"}}},
      {"pairs in blocks", "\"root\"\n{\n\t\"k\"\t\"v\"\n\t\"inner\" { \"x\" \"y\" }\n\t\"after\" \"z\"\n}\n",
       {{"k", 1, "v"}, {"x", 2, "y"}, {"after", 1, "z"}}},
      {"backslash quote keeps the quote", R"("k" "a\"b")", {{"k", 0, "a\"b"}}},
      {"two backslashes keep one", R"("path" "D:\\Games\\Lib")", {{"path", 0, "D:\\Games\\Lib"}}},
      {"backslash n is the letter n", R"("k" "a\nb")", {{"k", 0, "anb"}}},
      {"backslash before a multi-byte character keeps it whole", "\"k\" \"\\\xC3\xA9x\"", {{"k", 0, "\xC3\xA9x"}}},
      {"a key followed by a brace yields nothing", R"("block" { } "k" "v")", {{"k", 0, "v"}}},
      {"a closing brace at depth 0 stays at 0", R"(} } "k" "v" { "a" "b")", {{"k", 0, "v"}, {"a", 1, "b"}}},
      {"a string left open still counts", "\"k\" \"open value", {{"k", 0, "open value"}}},
      {"a backslash ending the text stands for itself", "\"k\" \"v\\", {{"k", 0, "v\\"}}},
      {"an escaped quote at the end leaves the string open", "\"k\" \"v\\\"", {{"k", 0, "v\""}}},
      {"a pending key at the end is dropped", R"("k" "v" "lonely")", {{"k", 0, "v"}}},
      {"a brace drops a pending key", R"("k" { "v" "w")", {{"v", 1, "w"}}},
      {"unquoted words and comments are passed over", "// comment \"c\" \"d\"\nkey value \"k\" \"v\"",
       {{"c", 0, "d"}, {"k", 0, "v"}}},
      {"braces inside strings are text", R"("k" "{}" "k2" "}")", {{"k", 0, "{}"}, {"k2", 0, "}"}}},
      {"empty strings", R"("" "")", {{"", 0, ""}}},
      {"an escaped quote inside a value before another pair", R"("k" "a\"b" "name" "x\\")",
       {{"k", 0, "a\"b"}, {"name", 0, "x\\"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_vdf_tokens(c.text), c.tokens);
    // A reader that wants only some pairs gets exactly those, whatever it passes over.
    for (const auto& wanted : c.tokens) {
      std::vector<VdfToken> got, want;
      read_vdf_pairs(
          c.text, [&](std::string_view key, uint32_t depth) { return key == wanted.key && depth == wanted.depth; },
          [&](VdfToken t) { got.push_back(std::move(t)); });
      for (const auto& t : c.tokens) {
        if (t.key == wanted.key && t.depth == wanted.depth) want.push_back(t);
      }
      EXPECT_EQ(got, want) << wanted.key;
    }
  }
}

TEST(VdfTokens, DeepNestingCountsEveryBrace) {
  std::string text(100000, '{');
  text += R"("k" "v")";
  auto tokens = read_vdf_tokens(text);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].depth, 100000u);
}
