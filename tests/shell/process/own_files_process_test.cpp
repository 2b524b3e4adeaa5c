// The real program with a FIFO, or a link to another file of the user's, in place of each file
// it writes for itself at start, on a call and at exit: every call is answered, the exit keeps
// its bound (it waits on no thread stuck on such a file), the other file is unchanged, what was
// planted stays as it was, and the log says why each file was not written.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "notify/toast_xml.h"
#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

// A file the program writes, and the log line that names it when something else stands there.
struct OwnFile {
  const char* what;
  fs::path path;
  std::string said;  // the log line's text up to the path
};

std::vector<OwnFile> own_files(const VedurHome& home) {
  const fs::path config = home.root / "config" / "com.vedur.desktop";
  const fs::path temp = home.runtime() / "vedur-temp";
  return {
      {"the version marker", config / "last-version", "[Startup] the version marker is not written: "},
      {"the notification icon", temp / "vedur_notification_icon.png", "Notifications: failed to write icon to temp: "},
      {"a toast's picture", temp / vedur::notify::avatar_file_name("sender 1", "image/png"),
       "Toast picture not written: "},
      {"the URL handler's desktop entry",
       home.root / "data" / "applications" / "com.vedur.desktop.url-handler.desktop", "URL handler not registered: "},
      {"the window state", config / ".window-state.json", "[WindowState] the window state is not saved: "},
  };
}

struct Planting {
  const char* name;
  const char* is;  // what the log line says stands there
  std::function<void(const fs::path& at, const fs::path& notes)> plant;
  std::function<bool(const fs::path& at, const fs::path& notes)> left;
};

}  // namespace

TEST(VedurProcessOwnFiles, AFifoOrALinkInPlaceOfEachFileItWritesIsLeftAndTold) {
  const Planting plantings[] = {
      {"a FIFO", "a FIFO",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at; },
       [](const fs::path& at, const fs::path&) { return fs::is_fifo(fs::symlink_status(at)); }},
      {"a link to another file", "a link to ",
       [](const fs::path& at, const fs::path& notes) { fs::create_symlink(notes, at); },
       [](const fs::path& at, const fs::path& notes) {
         return fs::is_symlink(fs::symlink_status(at)) && fs::read_symlink(at) == notes;
       }},
  };
  for (const Planting& planting : plantings) {
    SCOPED_TRACE(planting.name);
    VedurHome home;
    const fs::path notes = home.root / "home" / "notes.txt";
    std::ofstream(notes) << "the user's own notes";
    // The temporary folder is the user's own (mode 0700) or none at all.
    fs::create_directories(home.runtime() / "vedur-temp");
    fs::permissions(home.runtime() / "vedur-temp", fs::perms::owner_all, fs::perm_options::replace);
    const auto files = own_files(home);
    for (const OwnFile& f : files) {
      fs::create_directories(f.path.parent_path());
      planting.plant(f.path, notes);
    }

    VedurProcess vedur(home, {"--headless"});
    {
      ControlClient client(home.control_socket());
      // Calls of the event loop and of the workers are answered.
      EXPECT_EQ(value(client.call("take_launch_url")), nullptr);
      EXPECT_TRUE(value(client.call("get_clips_dir")).is_string());
      EXPECT_TRUE(value(client.op("memory")).contains("threads"));
      const json toast = {{"title", "Ann"}, {"body", "hi"}, {"iconData", "data:image/png;base64,iVBORw0KGgo="},
                          {"iconKey", "sender 1"}, {"tag", nullptr}, {"suppressPopup", false}, {"count", 1}};
      EXPECT_EQ(value(client.call("show_notification", toast)), nullptr);
      // The files written off the start path have been seen to.
      for (const OwnFile& f : files) {
        if (f.path.filename() == ".window-state.json") continue;  // written at the exit
        const std::string line = f.said + f.path.string() + " is " + planting.is;
        EXPECT_TRUE(vedur.eventually([&] { return slurp(home.log_file()).find(line) != std::string::npos; }))
            << f.what << ": " << line;
      }
      EXPECT_EQ(value(client.call("quit_now")), nullptr);
    }
    EXPECT_EQ(vedur.wait(), 0);
    const std::string log = slurp(home.log_file());
    for (const OwnFile& f : files) {
      SCOPED_TRACE(f.what);
      EXPECT_NE(log.find(f.said + f.path.string() + " is " + planting.is), std::string::npos) << log;
      EXPECT_TRUE(planting.left(f.path, notes));
    }
    // The exit waited on no thread stuck at one of them.
    EXPECT_NE(log.find("[Exit] ended "), std::string::npos) << log;
    EXPECT_EQ(log.find("the exit stopped waiting for threads"), std::string::npos) << log;
    EXPECT_EQ(slurp(notes), "the user's own notes");
  }
}

// xdg-mime, which the start runs to make the program the default handler of its links, reads the
// desktop's list of default applications and writes it anew beside it: with a FIFO in place of
// the list (where it would wait for ever) or a link in place of its new file (which it would
// write through), it is not run, and the log says why.
TEST(VedurProcessOwnFiles, TheDesktopsListOfDefaultApplicationsIsNotHandedToXdgMimeWithAFifoOrALinkInIt) {
  struct Row {
    const char* name;
    const char* file;
    bool fifo;
    const char* is;
  };
  const Row rows[] = {
      {"a FIFO in place of the list", "mimeapps.list", true, "a FIFO"},
      {"a link in place of its new file", "mimeapps.list.new", false, "a link to "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VedurHome home;
    const fs::path notes = home.root / "home" / "notes.txt";
    std::ofstream(notes) << "the user's own notes";
    const fs::path at = home.root / "config" / row.file;
    fs::create_directories(at.parent_path());
    if (row.fifo) {
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    } else {
      fs::create_symlink(notes, at);
    }
    VedurProcess vedur(home, {"--headless"});
    {
      ControlClient client(home.control_socket());
      EXPECT_EQ(value(client.call("take_launch_url")), nullptr);
      const std::string line = "URL handler not registered: xdg-mime default: " + at.string() + " is " + row.is;
      EXPECT_TRUE(vedur.eventually([&] { return slurp(home.log_file()).find(line) != std::string::npos; })) << line;
      EXPECT_EQ(value(client.call("quit_now")), nullptr);
    }
    EXPECT_EQ(vedur.wait(), 0);
    const std::string log = slurp(home.log_file());
    EXPECT_EQ(log.find("the exit stopped waiting for threads"), std::string::npos) << log;
    EXPECT_EQ(slurp(notes), "the user's own notes");
    EXPECT_TRUE(row.fifo ? fs::is_fifo(fs::symlink_status(at)) : fs::is_symlink(fs::symlink_status(at)));
    // The entry is not left behind either: the next start tries again.
    EXPECT_FALSE(fs::exists(home.root / "data" / "applications" / "com.vedur.desktop.url-handler.desktop"));
  }
}
