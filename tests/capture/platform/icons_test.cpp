#include "capture/platform/icons.h"

#include <png.h>

#include "capture/platform/desktop_fixture.h"
#include "core/base64.h"

using namespace vedur::capture::platform;
using vedur::os::win::Hwnd;
using vedur::testing::DesktopTest;

namespace {

constexpr const char* kDesktop = R"({
  "processes": [{"pid": 1, "image": "C:\\Games\\Alpha.exe", "icon": {"kind": "alpha", "size": 32, "color": "#FF8000"}},
                {"pid": 2, "image": "C:\\Apps\\Flat.exe", "icon": {"kind": "opaque", "size": 48, "color": "#00FF00"}},
                {"pid": 3, "image": "C:\\Apps\\Plain.exe"},
                {"pid": 4, "image": "C:\\Apps\\Mono.exe", "icon": {"kind": "mask", "size": 32}},
                {"pid": 5, "queryDenied": true, "image": "C:\\Sys\\svc.exe", "icon": {"kind": "alpha"}}],
  "windows": [{"handle": 10, "pid": 1, "rect": [0, 0, 100, 100]},
              {"handle": 20, "pid": 2, "rect": [0, 0, 100, 100]},
              {"handle": 30, "pid": 3, "rect": [0, 0, 100, 100],
               "classIcon": {"kind": "alpha", "size": 24, "color": "#0000FF"}},
              {"handle": 31, "pid": 3, "rect": [0, 0, 100, 100],
               "classIconSmall": {"kind": "opaque", "size": 16, "color": "#FF00FF"}},
              {"handle": 32, "pid": 3, "rect": [0, 0, 100, 100]},
              {"handle": 40, "pid": 4, "rect": [0, 0, 100, 100]},
              {"handle": 50, "pid": 5, "rect": [0, 0, 100, 100],
               "classIcon": {"kind": "alpha", "size": 20, "color": "#FFFFFF"}}]
})";

struct Rgba {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> px;
};

Rgba decode(const std::string& url) {
  auto bytes = vedur::core::base64_decode(url.substr(22), vedur::core::Base64Padding::Canonical);
  Rgba out;
  if (url.rfind("data:image/png;base64,", 0) != 0 || !bytes) {
    ADD_FAILURE() << "not a PNG data URL";
    return out;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes->data(), bytes->size())) {
    ADD_FAILURE() << image.message;
    return out;
  }
  image.format = PNG_FORMAT_RGBA;
  out.width = image.width;
  out.height = image.height;
  out.px.resize(PNG_IMAGE_SIZE(image));
  png_image_finish_read(&image, nullptr, out.px.data(), 0, nullptr);
  return out;
}

int count_alpha(const Rgba& img, uint8_t alpha) {
  int n = 0;
  for (size_t i = 3; i < img.px.size(); i += 4) n += img.px[i] == alpha;
  return n;
}

class Icons : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    load(kDesktop);
  }
  // Keys are kept for the life of the process: each test uses its own.
  std::string key(const char* name) {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + name;
  }
};

}  // namespace

TEST_F(Icons, SourcesInOrderAndAlphaRules) {
  // The executable's icon, with its own alpha: transparent corners, opaque middle.
  auto alpha = window_process_icon(Hwnd{10}, key("alpha"));
  ASSERT_TRUE(alpha);
  Rgba a = decode(*alpha);
  EXPECT_EQ(a.width, 32u);
  EXPECT_EQ(a.px[3], 0) << "corner stays transparent";
  const size_t mid = (16 * 32 + 16) * 4;
  EXPECT_EQ(a.px[mid + 3], 255);
  EXPECT_EQ(a.px[mid + 0], 0xFF);  // red of #FF8000 or its lighter centre
  EXPECT_GT(count_alpha(a, 0), 0);

  // An icon without alpha comes out fully opaque.
  auto flat = window_process_icon(Hwnd{20}, key("flat"));
  ASSERT_TRUE(flat);
  Rgba f = decode(*flat);
  EXPECT_EQ(f.width, 48u);
  EXPECT_EQ(count_alpha(f, 255), 48 * 48);

  // No icon in the file: the class icon, else the class's small one, else none.
  auto cls = window_process_icon(Hwnd{30}, key("class"));
  ASSERT_TRUE(cls);
  EXPECT_EQ(decode(*cls).width, 24u);
  auto small = window_process_icon(Hwnd{31}, key("small"));
  ASSERT_TRUE(small);
  EXPECT_EQ(decode(*small).width, 16u);
  EXPECT_FALSE(window_process_icon(Hwnd{32}, key("none")));

  // A monochrome icon has no colour bitmap: none.
  EXPECT_FALSE(window_process_icon(Hwnd{40}, key("mono")));
  // A process that cannot be queried falls back to its class icon.
  auto denied = window_process_icon(Hwnd{50}, key("denied"));
  ASSERT_TRUE(denied);
  EXPECT_EQ(decode(*denied).width, 20u);
  EXPECT_FALSE(window_process_icon(Hwnd{999}, key("gone")));
}

TEST_F(Icons, CachedPerKeyAndFailuresAreNotKept) {
  using vedur::os::sim::FaultPlan;
  FaultPlan::global().add({.call = "GetIconInfo", .times = 1});
  EXPECT_FALSE(window_process_icon(Hwnd{10}, key("game.exe")));
  auto first = window_process_icon(Hwnd{10}, key("game.exe"));
  ASSERT_TRUE(first) << "a failed lookup is tried again";

  // A second call answers the cached text without touching the window, even a gone one.
  const uint64_t extracts = FaultPlan::global().calls("ExtractIconExW");
  ASSERT_TRUE(world().close_window(10));
  EXPECT_EQ(window_process_icon(Hwnd{10}, key("game.exe")), first);
  EXPECT_EQ(window_process_icon(Hwnd{20}, key("game.exe")), first);
  EXPECT_EQ(FaultPlan::global().calls("ExtractIconExW"), extracts);
}

TEST_F(Icons, ExtractionThatGivesNothingFallsBackToTheClass) {
  using vedur::os::sim::FaultKind;
  using vedur::os::sim::FaultPlan;
  // The file answers "one icon" but hands back no handle.
  ASSERT_TRUE(world().close_window(30));
  vedur::os::sim::Window w;
  w.handle = 60;
  w.pid = 1;
  w.class_icon = vedur::os::sim::IconSpec{vedur::os::sim::IconSpec::Kind::Alpha, 40};
  world().add_window(w);
  FaultPlan::global().add({.call = "ExtractIconExW", .kind = FaultKind::Empty, .times = 1});
  auto icon = window_process_icon(Hwnd{60}, key("empty"));
  ASSERT_TRUE(icon);
  EXPECT_EQ(decode(*icon).width, 40u);
  FaultPlan::global().add({.call = "GetDIBits", .times = 1});
  EXPECT_FALSE(window_process_icon(Hwnd{20}, key("dib")));
  FaultPlan::global().add({.call = "CreateCompatibleDC", .times = 1});
  EXPECT_FALSE(window_process_icon(Hwnd{20}, key("dc")));
  // The fixture checks that every icon, bitmap and context was given back.
}

TEST_F(Icons, IconsBeyondTheBitmapLimitAndFailedReadsGiveNone) {
  using vedur::os::sim::FaultPlan;
  using vedur::os::sim::IconSpec;
  // Icons a scenario cannot describe but a World can hold: none, never a crash or gigabytes.
  struct Case {
    const char* name;
    int32_t size;
  };
  const Case cases[] = {{"zero", 0}, {"negative", -4}, {"huge", 100000}};
  uint64_t handle = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vedur::os::sim::Window w;
    w.handle = handle;
    w.pid = 3;
    w.class_icon = IconSpec{IconSpec::Kind::Alpha, c.size};
    EXPECT_FALSE(window_process_icon(Hwnd{world().add_window(w)}, key(c.name)));
    ++handle;
  }
  // GetObjectW on the colour bitmap failing: none, and both bitmaps are still deleted.
  FaultPlan::global().add({.call = "GetObjectW", .times = 1});
  EXPECT_FALSE(window_process_icon(Hwnd{20}, key("getobject")));
  EXPECT_TRUE(window_process_icon(Hwnd{20}, key("getobject")));
}
