#pragma once
// Native dialogs of the shell, opened by the backend on the event-loop thread: a message box
// (alert, confirm) and a file or folder chooser. Each answers exactly once, on the event-loop
// thread, through its callback; the call itself returns at once.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vedur::os::shell {

enum class DialogLevel { Info, Warning, Error };
enum class DialogButtons { Ok, OkCancel, YesNo };

struct MessageDialogSpec {
  std::string title;
  std::string text;
  DialogLevel level = DialogLevel::Info;
  DialogButtons buttons = DialogButtons::Ok;
  std::string parent;  // label of the window it belongs to (empty: none)
};

// true: Ok or Yes; false: Cancel, No, or the dialog was dismissed.
using MessageDialogDone = std::function<void(bool accepted)>;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialogSpec {
  std::string title;
  bool directory = false;  // choose folders instead of files
  bool multiple = false;
  std::string default_path;
  std::vector<FileFilter> filters;
  std::string parent;
};

// The chosen paths; none when the dialog was cancelled.
using FileDialogDone = std::function<void(std::optional<std::vector<std::string>> paths)>;

}  // namespace vedur::os::shell
