#include <gtest/gtest.h>

#include <set>

#include "core/math.h"
#include "core/random.h"
#include "core/slot.h"
#include "core/winerr.h"

using namespace vedur::core;

TEST(Math, ClampStaysDefinedWithCrossedBounds) {
  EXPECT_EQ(clamp_checked(5, 1, 10), 5);
  EXPECT_EQ(clamp_checked(0, 1, 10), 1);
  EXPECT_EQ(clamp_checked(50, 1, 10), 10);
  EXPECT_EQ(clamp_checked(5, 500, 300), 300) << "crossed bounds: the ceiling wins";
  EXPECT_EQ(sat_mul<uint32_t>(4'000'000'000u, 1000u), UINT32_MAX);
  EXPECT_EQ(sat_add<int64_t>(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(sat_sub<uint32_t>(1u, 2u), 0u);
  EXPECT_EQ(sat_cast<uint16_t>(70000), 65535);
  EXPECT_EQ(sat_cast<uint32_t>(-3.5), 0u);
}

TEST(Random, NonzeroU16SpreadsAndIsNeverZero) {
  std::set<uint16_t> seen;
  for (int i = 0; i < 20000; ++i) {
    uint16_t v = random_nonzero_u16();
    ASSERT_NE(v, 0);
    seen.insert(v);
  }
  EXPECT_GT(seen.size(), 15000u);
  EXPECT_NE(random_u64(), random_u64());
}

TEST(Slot, TakeLeavesDefaultAndReplaceAnswersOld) {
  Slot<std::optional<std::string>> slot;
  EXPECT_FALSE(slot.get());
  slot.set("a");
  EXPECT_EQ(slot.replace("b"), "a");
  EXPECT_EQ(slot.take(), "b");
  EXPECT_FALSE(slot.get());
}

TEST(WinError, TextForms) {
  EXPECT_EQ((WinError{0x8007000E, "Not enough memory resources are available"}).text(),
            "Not enough memory resources are available (0x8007000E)");
  EXPECT_EQ((WinError{0x887A0005, ""}).text(), "HRESULT(0x887A0005)");
  EXPECT_EQ(hresult_text(0x1), "HRESULT(0x00000001)");
  EXPECT_EQ(WinError::own("bad size").text(), "bad size (0xFFFFFFFF)");
  EXPECT_EQ(WinError::from(0x80070057).text(), "The parameter is incorrect. (0x80070057)");
  EXPECT_EQ(WinError::from(0x12345678).text(), "HRESULT(0x12345678)");
}
