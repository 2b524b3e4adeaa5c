#include "os/shell/plugins/single_instance.h"

#include <gtest/gtest.h>

using namespace vedur::os::shell::plugins;

TEST(HandoverFrame, ListsSurviveTheRoundTripAsTheyAre) {
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"/home/u"},
      {"/home/u", "vedur.exe", "vedur://a|b", "", " spaced ", "x|y|z"},
      {"/", std::string("nul\0inside", 10), "\xFF\xFE not text"},
  };
  for (const auto& list : lists) {
    auto decoded = decode_handover(encode_handover(list));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, list);
  }
}

TEST(HandoverFrame, MalformedFramesAreRefused) {
  std::string good = encode_handover({"/cwd", "vedur://x"});
  std::string too_many;
  for (uint32_t v = kMaxHandoverItems + 1, i = 0; i < 4; ++i) too_many.push_back(char((v >> (8 * i)) & 0xFF));
  struct Case {
    const char* name;
    std::string frame;
    const char* error;
  };
  const Case cases[] = {
      {"empty", "", "hand-over cut short"},
      {"count only", good.substr(0, 4), "hand-over cut short"},
      {"item cut", good.substr(0, good.size() - 1), "hand-over cut short"},
      {"trailing bytes", good + "x", "hand-over has trailing bytes"},
      {"too many items", too_many, "hand-over has too many items (4097)"},
      {"too large", std::string(kMaxHandoverBytes + 1, '\0'), "hand-over too large"},
  };
  for (const auto& c : cases) {
    auto r = decode_handover(c.frame);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}
