#include "core/utf8.h"

#include <gtest/gtest.h>

using vedur::core::valid_utf8;

TEST(Utf8, ValidityFollowsRfc3629) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"vedur://a", true},
      {"\xC3\xA9t\xC3\xA9", true},         // été
      {"\xE2\x80\x94", true},              // em dash
      {"\xF0\x9F\x8E\xAE", true},          // U+1F3AE
      {"\xC3", false},                     // cut short
      {"\x80", false},                     // lone continuation byte
      {"\xC0\xAF", false},                 // overlong "/"
      {"\xE0\x80\xAF", false},             // overlong "/"
      {"\xED\xA0\x80", false},             // surrogate U+D800
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}
