// Which backend a start uses: the flags force one; else GTK when it is built and a display is
// there; else headless.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "os/shell/app.h"
#include "os/shell/backend.h"

using namespace vedur;
using namespace vedur::os::shell;

namespace {

// Puts the environment back as it was.
struct SavedEnv {
  explicit SavedEnv(const char* name) : name(name) {
    if (const char* v = std::getenv(name)) value = v;
  }
  ~SavedEnv() {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  const char* name;
  std::optional<std::string> value;
};

}  // namespace

TEST(BackendChoice, FlagsEnvironmentAndBuildDecide) {
  using K = BackendKind;
  struct Row {
    std::optional<K> forced;
    bool built;
    std::optional<std::string> display, wayland;
    std::optional<K> expect;  // none: an error
    std::string reason;
  } rows[] = {
      {K::Headless, true, ":0", "wayland-0", K::Headless, "--headless given"},
      {K::Headless, false, std::nullopt, std::nullopt, K::Headless, "--headless given"},
      {K::Gtk, true, std::nullopt, std::nullopt, K::Gtk, "--gtk given"},
      {K::Gtk, false, ":0", std::nullopt, std::nullopt, "--gtk given, but this build has no GTK backend"},
      {std::nullopt, true, ":0", std::nullopt, K::Gtk, "DISPLAY is set"},
      {std::nullopt, true, std::nullopt, "wayland-0", K::Gtk, "WAYLAND_DISPLAY is set"},
      {std::nullopt, true, ":0", "wayland-0", K::Gtk, "DISPLAY is set"},
      {std::nullopt, true, "", "", K::Headless, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {std::nullopt, true, std::nullopt, std::nullopt, K::Headless,
       "neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {std::nullopt, false, ":0", std::nullopt, K::Headless, "DISPLAY is set, but this build has no GTK backend"},
      {std::nullopt, false, std::nullopt, std::nullopt, K::Headless,
       "neither DISPLAY nor WAYLAND_DISPLAY is set"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reason);
    auto choice = choose_backend(ChoiceInputs{r.forced, r.built, r.display, r.wayland});
    if (!r.expect) {
      ASSERT_FALSE(choice);
      EXPECT_EQ(choice.error(), r.reason);
      continue;
    }
    ASSERT_TRUE(choice) << choice.error();
    EXPECT_EQ(choice->kind, *r.expect);
    EXPECT_EQ(choice->reason, r.reason);
  }
}

TEST(BackendChoice, TheLastBackendFlagWinsAndASocketPathIsNoFlag) {
  struct Row {
    std::vector<std::string> args;
    std::optional<BackendKind> forced;
    std::string socket;
  } rows[] = {
      {{"vedur"}, std::nullopt, ""},
      {{"vedur", "--headless"}, BackendKind::Headless, ""},
      {{"vedur", "--gtk", "--headless"}, BackendKind::Headless, ""},
      {{"vedur", "--headless", "--gtk"}, BackendKind::Gtk, ""},
      {{"vedur", "--control-socket", "--gtk"}, std::nullopt, "--gtk"},
      {{"vedur", "--control-socket=/s", "--gtk"}, BackendKind::Gtk, "/s"},
      {{"vedur", "--gtk", "--control-socket", "/a", "--control-socket", "/b"}, BackendKind::Gtk, "/a"},
      {{"--gtk"}, std::nullopt, ""},  // the program path is no flag
  };
  SavedEnv socket("VEDUR_CONTROL_SOCKET");
  ::unsetenv("VEDUR_CONTROL_SOCKET");
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    auto o = BackendOptions::from(r.args);
    EXPECT_EQ(o.forced_backend, r.forced);
    EXPECT_EQ(o.control_socket, r.socket);
  }
}

TEST(BackendChoice, EnvironmentIsReadForTheChoice) {
  SavedEnv display("DISPLAY"), wayland("WAYLAND_DISPLAY");
  ::setenv("DISPLAY", ":7", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  BackendOptions o;
  o.forced_backend = BackendKind::Headless;
  auto in = choice_inputs_from_environment(o);
  EXPECT_EQ(in.display, ":7");
  EXPECT_EQ(in.wayland_display, std::nullopt);
  EXPECT_EQ(in.forced, BackendKind::Headless);
  EXPECT_EQ(in.gtk_built, kGtkBackendBuilt);
}

// Made as a build without the GTK backend makes it (whether or not this build has it): --gtk is
// refused at the choice, and the GTK backend is never made.
TEST(BackendChoice, AGtkStartWithoutTheGtkBackendIsAnError) {
  BackendOptions without = BackendOptions::from({"vedur", "--gtk"});
  without.gtk_built = false;
  auto chosen = make_backend(without);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(), "--gtk given, but this build has no GTK backend");
  auto made = make_backend(BackendKind::Gtk, without);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "this build has no GTK backend");
  // Without --gtk, a display is no reason to choose it.
  SavedEnv display("DISPLAY"), wayland("WAYLAND_DISPLAY");
  ::setenv("DISPLAY", ":7", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  auto inputs = choice_inputs_from_environment(BackendOptions{.gtk_built = false});
  EXPECT_FALSE(inputs.gtk_built);
  auto choice = choose_backend(inputs);
  ASSERT_TRUE(choice) << choice.error();
  EXPECT_EQ(choice->kind, BackendKind::Headless);
}

// The window backend comes from the program that links it: a program that handed over no makers
// (this test program links no window backend) gets an error instead of a window, and the makers
// handed over are the ones a GTK start and the tray use.
TEST(BackendChoice, TheWindowBackendIsMadeByTheMakersTheProgramHandedOver) {
  BackendOptions gtk = BackendOptions::from({"vedur", "--gtk"});
  gtk.gtk_built = true;
  auto made = make_backend(BackendKind::Gtk, gtk);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "this program was linked without the GTK backend");
  EXPECT_FALSE(window_backend_makers().tray);

  static int made_count = 0;
  // The program's makers are empty again however the test ends.
  struct Restore {
    ~Restore() { set_window_backend_makers({}); }
  } restore;
  WindowBackendMakers makers;
  makers.backend = [](const BackendOptions&) -> Result<std::unique_ptr<Backend>> {
    ++made_count;
    return Err("the stand-in window backend");
  };
  makers.tray = [](const TraySpec&, TrayHandlers) -> Result<std::unique_ptr<Tray>> {
    return Err("the stand-in tray");
  };
  set_window_backend_makers(makers);
  auto again = make_backend(BackendKind::Gtk, gtk);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the stand-in window backend");
  EXPECT_EQ(made_count, 1);
  ASSERT_TRUE(window_backend_makers().tray);
  EXPECT_EQ(window_backend_makers().tray(TraySpec{}, {}).error(), "the stand-in tray");
  // A build without the backend still refuses before it reaches the makers.
  gtk.gtk_built = false;
  EXPECT_EQ(make_backend(BackendKind::Gtk, gtk).error(), "this build has no GTK backend");
  EXPECT_EQ(made_count, 1);
}
