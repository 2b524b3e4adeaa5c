// The reference bookkeeping of the software cores: a lost picture spoils exactly the pictures
// that depend on it, through any chain of slots, and nothing else.

#include <gtest/gtest.h>

#include <array>

#include "os/encoders/soft/references.h"

namespace enc = vedur::os::encoders;

namespace {

TEST(ReferenceTracker, LossSpreadsAlongDependenciesOnly) {
  // Slot 0 written every picture; slot 1 written by picture 2 only; picture 5 reads slot 1.
  enc::ReferenceTracker t(2, 64);
  EXPECT_FALSE(t.usable(0, 0));
  t.key(0);
  const std::array<uint32_t, 1> s0{0}, s1{1};
  t.inter(1, 0, s0, 0b01);
  t.inter(2, 0, s0, 0b11);
  t.inter(3, 0, s0, 0b01);
  t.inter(4, 0, s0, 0b01);
  t.inter(5, 0, s1, 0b01);
  EXPECT_TRUE(t.all_intact());

  struct Case {
    const char* name;
    uint64_t lost;
    bool slot0, slot1;
  };
  const Case cases[] = {
      {"latest picture", 5, false, true},
      {"picture on a dead branch", 4, true, true},  // 5 read slot 1, not 4's slot 0
      {"picture behind the long slot", 2, false, false},
      {"picture before the long slot", 1, false, false},  // 2 read 1, so slot 1 is spoilt too
  };
  for (const auto& c : cases) {
    enc::ReferenceTracker copy = t;
    const std::array<uint64_t, 1> lost{c.lost};
    EXPECT_EQ(copy.invalidate(lost), 1u) << c.name;
    EXPECT_EQ(copy.usable(0, 0), c.slot0) << c.name;
    EXPECT_EQ(copy.usable(1, 0), c.slot1) << c.name;
    EXPECT_EQ(copy.all_intact(), c.slot0 && c.slot1) << c.name;
  }
}

TEST(ReferenceTracker, LayersKeyPicturesAndForgottenPictures) {
  enc::ReferenceTracker t(2, 3);
  t.key(10);
  const std::array<uint32_t, 1> s0{0};
  t.inter(11, 1, s0, 0b10);  // a layer-1 picture in slot 1
  EXPECT_TRUE(t.usable(1, 1));
  EXPECT_FALSE(t.usable(1, 0));  // not for the base layer
  // Unknown timestamps change nothing.
  const std::array<uint64_t, 1> unknown{99};
  EXPECT_EQ(t.invalidate(unknown), 0u);
  EXPECT_TRUE(t.all_intact());
  // A key picture makes every slot whole again.
  const std::array<uint64_t, 1> key{10};
  EXPECT_EQ(t.invalidate(key), 1u);
  EXPECT_FALSE(t.usable(0, 0));
  t.key(12);
  EXPECT_TRUE(t.all_intact());
  // Pictures that left the history cannot be reported any more.
  t.inter(13, 0, s0, 0b01);
  t.inter(14, 0, s0, 0b01);
  t.inter(15, 0, s0, 0b01);
  const std::array<uint64_t, 1> old{12};
  EXPECT_EQ(t.invalidate(old), 0u);
  EXPECT_TRUE(t.usable(0, 0));
}

}  // namespace
