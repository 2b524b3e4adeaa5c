// The dependency descriptor: the structure and per-packet bytes as an independent reader sees
// them, the template choice per frame, and the switch that turns the per-unit trace on.

#include <gtest/gtest.h>

#include <cstdlib>

#include "capture/wire/dependency_descriptor.h"
#include "dd_reader.h"

using namespace vedur::capture::wire;
using vedur_peers::DdReader;
using vedur_peers::Dti;

namespace {

constexpr Dti N = Dti::NotPresent;
constexpr Dti D = Dti::Discardable;
constexpr Dti S = Dti::Switch;

std::vector<uint8_t> descriptor(const DdState& dd, bool first, bool last) {
  std::vector<uint8_t> out;
  write_dependency_descriptor(dd, first, last, out);
  return out;
}

}  // namespace

TEST(DependencyDescriptor, StructureReadsAsThreeTemporalLayers) {
  DdState dd = new_dd_state(kL1T3DependencyStructure);
  advance_dd_state(dd, true, 0);
  auto bytes = descriptor(dd, true, false);
  ASSERT_EQ(bytes.size(), 16u);

  DdReader reader;
  std::string error;
  auto d = reader.read(bytes, &error);
  ASSERT_TRUE(d) << error;
  EXPECT_TRUE(d->structure_present);
  const auto& s = *reader.structure();
  EXPECT_EQ(s.bits + 5, 104u) << "flags and structure fill the 13 bytes exactly";
  EXPECT_EQ(s.template_id_offset, 0);
  EXPECT_EQ(s.decode_target_count, 3);
  EXPECT_EQ(s.template_count, 5);
  EXPECT_EQ(s.spatial_id, (std::vector<int>{0, 0, 0, 0, 0}));
  EXPECT_EQ(s.temporal_id, (std::vector<int>{0, 0, 1, 2, 2}));
  EXPECT_EQ(s.max_temporal_id, 2);
  EXPECT_EQ(s.dtis, (std::vector<std::vector<Dti>>{{S, S, S}, {S, S, S}, {N, D, S}, {N, N, D}, {N, N, D}}));
  EXPECT_EQ(s.fdiffs, (std::vector<std::vector<int>>{{}, {4}, {2}, {1}, {1}}));
  EXPECT_EQ(s.chain_count, 1);
  EXPECT_EQ(s.decode_target_protected_by, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(s.chain_fdiffs, (std::vector<std::vector<int>>{{0}, {4}, {2}, {1}, {3}}));
  EXPECT_FALSE(s.resolutions_present);
  EXPECT_EQ(d->active_decode_targets, 0b111u);
}

TEST(DependencyDescriptor, PacketFlagsAndLengths) {
  DdState dd = new_dd_state(kL1T3DependencyStructure);
  advance_dd_state(dd, true, 0);
  DdReader reader;
  std::string error;
  struct Case {
    bool key;
    bool first, last;
    size_t length;
  };
  const Case cases[] = {
      {true, true, false, 16},  {true, false, false, 3}, {true, false, true, 3},
      {false, true, false, 3},  {false, true, true, 3},  {false, false, true, 3},
  };
  for (const auto& c : cases) {
    if (!c.key && dd.keyframe) advance_dd_state(dd, false, 1);
    auto bytes = descriptor(dd, c.first, c.last);
    EXPECT_EQ(bytes.size(), c.length);
    auto d = reader.read(bytes, &error);
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->start_of_frame, c.first);
    EXPECT_EQ(d->end_of_frame, c.last);
    EXPECT_EQ(d->template_id, dd.template_id);
    EXPECT_EQ(d->frame_number, dd.frame_number);
    EXPECT_EQ(d->temporal_id, c.key ? 0 : 1);
  }
}

TEST(DependencyDescriptor, TemplatesFollowTheTemporalLayers) {
  struct Case {
    const char* name;
    std::vector<uint8_t> layers;  // after a keyframe
    std::vector<uint8_t> templates;
  };
  const Case cases[] = {
      {"0 2 1 2 pattern", {0, 2, 1, 2, 0, 2, 1, 2}, {1, 3, 2, 4, 1, 3, 2, 4}},
      {"pattern started by the keyframe", {2, 1, 2, 0, 2}, {3, 2, 4, 1, 3}},
      {"layer 1 only", {1, 1, 2}, {2, 2, 4}},
      {"layers above 2 use the layer-2 templates", {3, 5}, {3, 4}},
  };
  for (const auto& c : cases) {
    DdState dd = new_dd_state(kL1T3DependencyStructure);
    advance_dd_state(dd, true, 0);
    EXPECT_EQ(dd.template_id, 0);
    EXPECT_EQ(dd.frame_number, 0);
    std::vector<uint8_t> templates;
    for (uint8_t layer : c.layers) {
      advance_dd_state(dd, false, layer);
      templates.push_back(dd.template_id);
    }
    EXPECT_EQ(templates, c.templates) << c.name;
    EXPECT_EQ(dd.frame_number, c.layers.size()) << c.name;
  }
}

TEST(DependencyDescriptor, FrameNumbersStartAtZeroAndWrap) {
  DdState dd = new_dd_state(kL1T3DependencyStructure);
  advance_dd_state(dd, false, 0);
  EXPECT_EQ(dd.frame_number, 0) << "the first frame, key or not, is number 0";
  dd.frame_number = 65535;
  advance_dd_state(dd, false, 0);
  EXPECT_EQ(dd.frame_number, 0);
  // A keyframe in the middle keeps counting and restarts the layer bookkeeping.
  advance_dd_state(dd, false, 1);
  advance_dd_state(dd, true, 0);
  EXPECT_EQ(dd.frame_number, 2);
  EXPECT_EQ(dd.since_base, 0u);
  advance_dd_state(dd, false, 2);
  EXPECT_EQ(dd.template_id, 3);
}

TEST(DependencyDescriptor, DeltaDescriptorWithoutStructureIsResolvedFromTheLastOne) {
  DdReader reader;
  std::string error;
  DdState dd = new_dd_state(kL1T3DependencyStructure);
  advance_dd_state(dd, false, 2);
  EXPECT_FALSE(reader.read(descriptor(dd, true, true), &error))
      << "a receiver cannot place a delta before it saw a keyframe's structure";
  advance_dd_state(dd, true, 0);
  ASSERT_TRUE(reader.read(descriptor(dd, true, false), &error)) << error;
  advance_dd_state(dd, false, 2);
  auto d = reader.read(descriptor(dd, true, true), &error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->temporal_id, 2);
  EXPECT_EQ(d->fdiffs, std::vector<int>{1});
}

// The switch is read once per process, so each case runs in a fresh process.
TEST(DdTraceSwitchDeathTest, OnOnlyForExactlyOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;  // null: unset
    bool on;
  };
  const Case cases[] = {
      {"1", true},    {nullptr, false}, {"", false},  {"true", false},
      {"0", false},   {" 1", false},    {"1 ", false}, {"11", false},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          if (c.value) {
            setenv("VEDUR_DD_TRACE", c.value, 1);
          } else {
            unsetenv("VEDUR_DD_TRACE");
          }
          std::exit(dd_trace_enabled() ? 1 : 0);
        },
        testing::ExitedWithCode(c.on ? 1 : 0), "")
        << (c.value ? c.value : "(unset)");
  }
}
