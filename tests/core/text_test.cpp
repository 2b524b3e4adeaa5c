#include <gtest/gtest.h>

#include "core/text.h"

using namespace vedur::core;

TEST(Text, Utf16WithReplacement) {
  struct Case {
    std::u16string in;
    std::string out;
  };
  const Case cases[] = {
      {u"", ""},
      {u"Game", "Game"},
      {u"caf\u00e9 \u2014 \u00d7", "caf\xc3\xa9 \xe2\x80\x94 \xc3\x97"},
      {u"\U0001F3AE", "\xf0\x9f\x8e\xae"},                          // a surrogate pair
      {std::u16string{u'a', char16_t(0xD83C), u'b'}, "a\xef\xbf\xbd" "b"},  // lone high
      {std::u16string{char16_t(0xDF2E), u'x'}, "\xef\xbf\xbdx"},            // lone low
      {std::u16string{char16_t(0xD83C)}, "\xef\xbf\xbd"},                   // high at the end
      {std::u16string{char16_t(0xDF2E), char16_t(0xD83C)}, "\xef\xbf\xbd\xef\xbf\xbd"},  // reversed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_to_utf8_lossy(c.in), c.out);
  }
  EXPECT_EQ(utf8_to_utf16_lossy("caf\xc3\xa9\xf0\x9f\x8e\xae"), u"caf\u00e9\U0001F3AE");
  EXPECT_EQ(utf8_to_utf16_lossy("a\xff" "b\xe2\x80"), (std::u16string{u'a', 0xFFFD, u'b', 0xFFFD, 0xFFFD}));
  EXPECT_EQ(utf8_to_utf16_lossy("\xed\xa0\x80"), (std::u16string(3, 0xFFFD))) << "encoded surrogates are not text";
}

TEST(Text, Utf8WithOneReplacementPerMaximalIllFormedPart) {
  const std::string R = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xae", "caf\xc3\xa9 \xf0\x9f\x8e\xae"},
      {"a\xff" "b", "a" + R + "b"},
      {"\xe2\x80", R},                // cut short at the end
      {"\xe2\x80" "A", R + "A"},        // cut short before another character
      {"\xf0\x9f\x8e", R},
      {"\xed\xa0\x80", R + R + R},     // an encoded surrogate: ED cannot go on with A0
      {"\xe0\x80\x80", R + R + R},     // overlong
      {"\xc0\xaf", R + R},              // C0 never leads
      {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xf0\x9f\x8e\xae\xe2\x82", "\xf0\x9f\x8e\xae" + R},
      {"\xe1\x80\xe2\xf0\x91\x92\xf1\xbf" "A", R + R + R + R + "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_space(" \t\r\n game \xe3\x80\x80"), "game");      // U+3000
  EXPECT_EQ(trim_unicode_space("\xc2\xa0\xe2\x80\x83x y\xe2\x80\xa9"), "x y");  // NBSP, EM SPACE, PS
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(trim_unicode_space("\xe2\x80\x8bz\xe2\x80\x8b"), "\xe2\x80\x8bz\xe2\x80\x8b")
      << "a zero-width space is not white space";
  EXPECT_EQ(trim_unicode_space("\xef\xbf\xbd "), "\xef\xbf\xbd");
}

TEST(Text, AsciiCaseFoldingLeavesOtherLettersAlone) {
  EXPECT_EQ(ascii_lower("TaskHostW.EXE"), "taskhostw.exe");
  EXPECT_EQ(ascii_lower("\xc3\x89" "A"), "\xc3\x89" "a");
  EXPECT_TRUE(ascii_iequals("League of Legends.exe", "LEAGUE OF LEGENDS.EXE"));
  EXPECT_FALSE(ascii_iequals("\xc3\x89.exe", "\xc3\xa9.exe"));
  EXPECT_FALSE(ascii_iequals("a.exe", "a.ex"));
}

// An error repeats at most the first kEchoBytes of a client's text, never cutting a character
// in two, and says with "…" that there was more.
TEST(Text, AnEchoKeepsTheStartOfALongTextAndNeverCutsACharacter) {
  const std::string m(kEchoBytes, 'm');
  struct Case {
    std::string in;
    std::string out;
  };
  std::vector<Case> cases = {
      {"", ""},
      {m, m},
      {m + "x", m + "\u2026"},
      {std::string(1u << 20, 'z'), std::string(kEchoBytes, 'z') + "\u2026"},
  };
  // A character of two, three and four bytes that would straddle the cut goes with the rest.
  for (const std::string ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xAE"}) {
    for (size_t inside = 1; inside < ch.size(); ++inside) {
      const std::string before(kEchoBytes - inside, 'b');
      cases.push_back({before + ch + "tail", before + "\u2026"});
    }
    const std::string before(kEchoBytes - ch.size(), 'b');
    cases.push_back({before + ch + "tail", before + ch + "\u2026"});
  }
  for (const auto& c : cases) {
    const std::string echoed = echo_start(c.in);
    EXPECT_TRUE(echoed == c.out) << c.in.size() << " bytes in: " << echoed.substr(0, 100);
  }
}
