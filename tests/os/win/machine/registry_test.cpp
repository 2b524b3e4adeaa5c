// The simulated registry as RegGetValueW reads it: statuses, types, sizes, names without regard
// to case, texts without their NUL or with lone surrogates; and the scenario's "registry".
#include <gtest/gtest.h>

#include <cstring>

#include "os/sim/fault_plan.h"
#include "os/sim/scenario.h"
#include "os/sim/world.h"
#include "os/win/files.h"
#include "os/win/registry.h"

using namespace vedur;
using namespace vedur::os;

namespace {

class MachineRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = sim::parse_scenario_text(R"({
      "environment": {"ProgramData": "C:\\ProgramData"},
      "registry": {
        "HKEY_CURRENT_USER\\Software\\Valve\\Steam": {
          "SteamPath": "c:/steam",
          "NoNul": {"type": "sz", "units": [65, 66]},
          "Lone": {"type": "sz", "units": [65, 55296, 66, 0]},
          "Odd": {"type": "sz", "bytes": [65, 0, 66]},
          "Expand": {"type": "expand_sz", "text": "%ProgramData%\\Steam %Unset% 100%"},
          "Count": {"type": "dword", "value": 258},
          "Big": {"type": "qword", "value": 4294967296},
          "Blob": {"type": "binary", "bytes": [1, 2, 3]},
          "List": {"type": "multi_sz", "units": [65, 0, 66]},
          "": "the default"
        },
        "HKEY_LOCAL_MACHINE\\Software\\Other": {"X": "machine"}
      }
    })");
    ASSERT_TRUE(d) << d.error();
    sim::World::global().load(*d);
    sim::FaultPlan::global().clear();
  }
  void TearDown() override {
    sim::FaultPlan::global().clear();
    sim::World::global().load(sim::default_desktop());
  }
};

struct Read {
  uint32_t status = 0;
  uint32_t type = 0;
  uint32_t size = 0;
  std::vector<uint8_t> data;
};

Read read_value(win::Hkey root, const char16_t* key, const char16_t* value, uint32_t flags, uint32_t buffer = 64) {
  Read r;
  r.data.assign(buffer, 0xEE);
  r.size = buffer;
  r.status = win::RegGetValueW(root, key, value, flags, &r.type, r.data.data(), &r.size);
  if (r.status == 0) r.data.resize(r.size);
  return r;
}

std::vector<uint8_t> units(std::initializer_list<char16_t> u) {
  std::vector<uint8_t> out;
  for (char16_t c : u) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

}  // namespace

TEST_F(MachineRegistry, TableOfReads) {
  using namespace win;
  constexpr auto HKCU = kHkeyCurrentUser;
  const char16_t* steam = u"Software\\Valve\\Steam";
  struct Case {
    const char* name;
    Hkey root;
    const char16_t* key;
    const char16_t* value;
    uint32_t flags;
    uint32_t buffer;
    uint32_t status;
    uint32_t type;
    uint32_t size;
    std::vector<uint8_t> data;  // checked on success
  };
  const Case cases[] = {
      {"a text with its NUL", HKCU, steam, u"SteamPath", kRrfRtRegSz, 64, 0, kRegSz, 18,
       units({'c', ':', '/', 's', 't', 'e', 'a', 'm', 0})},
      {"names ignore case", HKCU, u"SOFTWARE\\valve\\STEAM", u"steampath", kRrfRtRegSz, 64, 0, kRegSz, 18, {}},
      {"doubled and outer separators in the key", HKCU, u"\\Software\\\\Valve\\Steam\\", u"SteamPath", kRrfRtRegSz, 64, 0,
       kRegSz, 18, {}},
      {"a text without its NUL gets one", HKCU, steam, u"NoNul", kRrfRtRegSz, 64, 0, kRegSz, 6, units({'A', 'B', 0})},
      {"a lone surrogate comes as it is", HKCU, steam, u"Lone", kRrfRtRegSz, 64, 0, kRegSz, 8,
       units({'A', 0xD800, 'B', 0})},
      {"an odd byte count", HKCU, steam, u"Odd", kRrfRtRegSz, 64, 0, kRegSz, 5, {65, 0, 66, 0, 0}},
      {"a buffer one unit short", HKCU, steam, u"SteamPath", kRrfRtRegSz, 16, kErrorMoreData, kRegSz, 18, {}},
      {"a buffer too short for the added NUL", HKCU, steam, u"NoNul", kRrfRtRegSz, 4, kErrorMoreData, kRegSz, 6, {}},
      {"a dword where a text is wanted", HKCU, steam, u"Count", kRrfRtRegSz, 64, kErrorUnsupportedType, kRegDword, 64, {}},
      {"a dword", HKCU, steam, u"Count", kRrfRtRegDword, 64, 0, kRegDword, 4, {2, 1, 0, 0}},
      {"a qword", HKCU, steam, u"Big", kRrfRtRegQword, 64, 0, kRegQword, 8, {0, 0, 0, 0, 1, 0, 0, 0}},
      {"binary under any type", HKCU, steam, u"Blob", kRrfRtAny, 64, 0, kRegBinary, 3, {1, 2, 3}},
      {"a list of texts ends in two NULs", HKCU, steam, u"List", kRrfRtRegMultiSz, 64, 0, kRegMultiSz, 10,
       units({'A', 0, 'B', 0, 0})},
      {"an expandable text reads expanded as a plain one", HKCU, steam, u"Expand", kRrfRtRegSz, 128, 0, kRegSz, 0, {}},
      {"unexpanded it is refused as a plain one", HKCU, steam, u"Expand", kRrfRtRegSz | kRrfNoExpand, 128,
       kErrorUnsupportedType, kRegExpandSz, 128, {}},
      {"the default value", HKCU, steam, nullptr, kRrfRtRegSz, 64, 0, kRegSz, 24, {}},
      {"a missing value", HKCU, steam, u"Nope", kRrfRtRegSz, 64, kErrorFileNotFound, 0xEEEE, 64, {}},
      {"a missing key", HKCU, u"Software\\Valve", u"SteamPath", kRrfRtRegSz, 64, kErrorFileNotFound, 0xEEEE, 64, {}},
      {"another root", kHkeyLocalMachine, u"Software\\Other", u"X", kRrfRtRegSz, 64, 0, kRegSz, 16, {}},
      {"the value is not under the other root", kHkeyLocalMachine, steam, u"SteamPath", kRrfRtRegSz, 64,
       kErrorFileNotFound, 0xEEEE, 64, {}},
      {"no type bit", HKCU, steam, u"SteamPath", 0, 64, kErrorInvalidParameter, 0xEEEE, 64, {}},
      {"expandable alone without no-expand", HKCU, steam, u"Expand", kRrfRtRegExpandSz, 64, kErrorInvalidParameter,
       0xEEEE, 64, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Read r;
    r.data.assign(c.buffer, 0xEE);
    r.size = c.buffer;
    r.type = 0xEEEE;
    r.status = RegGetValueW(c.root, c.key, c.value, c.flags, &r.type, r.data.data(), &r.size);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.type, c.type);
    if (c.size) {
      EXPECT_EQ(r.size, c.size);
    }
    if (!c.data.empty()) {
      r.data.resize(r.size);
      EXPECT_EQ(r.data, c.data);
    }
  }
  auto expanded = read_value(HKCU, steam, u"Expand", kRrfRtRegSz, 128);
  ASSERT_EQ(expanded.status, 0u);
  const std::u16string want = u"C:\\ProgramData\\Steam %Unset% 100%";
  EXPECT_EQ(expanded.size, (want.size() + 1) * 2);
  EXPECT_EQ(std::memcmp(expanded.data.data(), want.data(), want.size() * 2), 0);
}

TEST_F(MachineRegistry, SizeQueriesFaultsAndZeroingOnFailure) {
  using namespace win;
  uint32_t size = 0, type = 0;
  EXPECT_EQ(RegGetValueW(kHkeyCurrentUser, u"Software\\Valve\\Steam", u"NoNul", kRrfRtRegSz, &type, nullptr, &size), 0u);
  EXPECT_EQ(size, 6u);  // the size with the NUL it would get
  std::vector<uint8_t> buf(8, 0xEE);
  size = 8;
  EXPECT_EQ(RegGetValueW(kHkeyCurrentUser, u"Software\\Valve\\Steam", u"Count", kRrfRtRegSz | kRrfZeroOnFailure,
                         nullptr, buf.data(), &size),
            kErrorUnsupportedType);
  EXPECT_EQ(buf, std::vector<uint8_t>(8, 0));
  EXPECT_EQ(RegGetValueW(kHkeyCurrentUser, u"Software\\Valve\\Steam", u"SteamPath", kRrfRtRegSz, nullptr, buf.data(),
                         nullptr),
            kErrorInvalidParameter);
  sim::FaultPlan::global().add({.call = "RegGetValueW", .code = kErrorAccessDenied, .times = 1});
  EXPECT_EQ(read_value(kHkeyCurrentUser, u"Software\\Valve\\Steam", u"SteamPath", kRrfRtRegSz).status, kErrorAccessDenied);
  EXPECT_EQ(read_value(kHkeyCurrentUser, u"Software\\Valve\\Steam", u"SteamPath", kRrfRtRegSz).status, 0u);
  // The World's values change under the reader.
  sim::World::global().set_registry_value(u"HKEY_CURRENT_USER\\Software\\Valve\\Steam", u"STEAMPATH", std::nullopt);
  EXPECT_EQ(read_value(kHkeyCurrentUser, u"Software\\Valve\\Steam", u"SteamPath", kRrfRtRegSz).status, kErrorFileNotFound);
}

TEST(MachineRegistryScenario, SectionIsChecked) {
  struct Case {
    const char* text;
    const char* error;
  };
  const char* value_error = "must be a text or an object with \"type\" and one of \"text\", \"units\", \"bytes\", \"value\"";
  const Case cases[] = {
      {R"({"registry": []})", "scenario: \"registry\" must be an object"},
      {R"({"registry": {"HKEY_USERS\\X": {}}})",
       "scenario: registry key \"HKEY_USERS\\X\" must start with HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE"},
      {R"({"registry": {"HKEY_CURRENT_USER\\A": {}, "hkey_current_user\\a": {}}})",
       "scenario: registry key \"hkey_current_user\\a\" appears twice (names ignore case)"},
      {R"({"registry": {"HKEY_CURRENT_USER\\A": 5}})", "scenario: registry key \"HKEY_CURRENT_USER\\A\" must be an object of values"},
      {R"({"registry": {"HKEY_CURRENT_USER\\A": {"v": 5}}})", value_error},
      {R"({"registry": {"HKEY_CURRENT_USER\\A": {"v": {"type": "sz", "units": [70000]}}}})", value_error},
      {R"({"registry": {"HKEY_CURRENT_USER\\A": {"v": {"type": "dword", "value": 4294967296}}}})", value_error},
      {R"({"registry": {"HKEY_CURRENT_USER\\A": {"v": {"type": "wide"}}}})", value_error},
      {R"({"registry": {"HKEY_CURRENT_USER\\A": {"v": {"type": "sz", "text": "a", "bytes": []}}}})", value_error},
      {R"({"registry": {"HKEY_CURRENT_USER\\A": {"V": "a", "v": "b"}}})",
       "scenario: registry value \"v\" of \"HKEY_CURRENT_USER\\A\" appears twice (names ignore case)"},
  };
  for (const auto& c : cases) {
    auto d = sim::parse_scenario_text(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_NE(d.error().find(c.error), std::string::npos) << d.error();
  }
  auto ok = sim::parse_scenario_text(R"({"registry": {"HKEY_CURRENT_USER\\A": {"n": {"type": 99, "bytes": [7]}}}})");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->registry.size(), 1u);
  EXPECT_EQ(ok->registry[0].values[0].type, 99u);
}
