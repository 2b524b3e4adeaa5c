#include "capture/clips/clips_folder.h"

#include <cerrno>

#include "core/text.h"
#include "core/utf8.h"
#include "os/fs/data_files.h"
#include "os/fs/tree.h"
#include "os/shell/ipc.h"

namespace vedur::capture::clips {

Result<std::filesystem::path> app_data_dir(const os::shell::AppHandle& app) {
  if (!app.valid()) return Err("app data dir: no application");
  auto dir = app.paths().app_data_dir();
  if (!dir) return Errf("app data dir: {}", dir.error());
  return std::move(*dir);
}

AppDataDirFn app_data_dir_fn(const os::shell::AppHandle& app) {
  return [app] { return app_data_dir(app); };
}

namespace {

// resolve_clips_dir; with `strict`, a setting file there that cannot be read is an error.
Result<std::filesystem::path> resolve_clips_dir_from(const AppDataDirFn& app_data, bool strict) {
  auto base = app_data();
  if (!base) return Err(base.error());
  const std::filesystem::path setting = *base / std::string(kClipsDirSettingFile);
  auto text = os::fs::read_small_file(setting, kLargestClipsDirSetting, "clips folder setting this program writes");
  if (!text && strict) {
    // Only a setting that is not there means the default folder.
    auto item = os::fs::stat_nofollow(setting);
    if (item || item.error().code != ENOENT) return Errf("read clips dir setting: {}", text.error());
  }
  // Otherwise any reason the setting cannot be read (missing, unreadable, not UTF-8) means the
  // default.
  if (text && core::valid_utf8(*text)) {
    std::string_view chosen = core::trim_unicode_space(*text);
    if (!chosen.empty()) return std::filesystem::path(std::string(chosen));
  }
  auto again = app_data();
  if (!again) return Err(again.error());
  return *again / std::string(kDefaultClipsFolder);
}

}  // namespace

Result<std::filesystem::path> resolve_clips_dir(const AppDataDirFn& app_data) {
  return resolve_clips_dir_from(app_data, false);
}

Result<std::filesystem::path> resolve_clips_dir_strictly(const AppDataDirFn& app_data) {
  return resolve_clips_dir_from(app_data, true);
}

Result<std::filesystem::path> resolve_clips_dir(const os::shell::AppHandle& app) {
  return resolve_clips_dir(app_data_dir_fn(app));
}

std::string clip_folder_name(std::string_view label) {
  // Every character replaced here is ASCII, and ASCII bytes never occur inside a multi-byte
  // UTF-8 sequence, so the replacement works byte by byte.
  std::string name(label);
  for (char& c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x21) {
      c = ' ';
      continue;
    }
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        c = ' ';
        break;
      default:
        break;
    }
  }
  std::string out(core::trim_unicode_space(name));
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return std::string(kDesktopFolderName);
  return out;
}

bool is_staged_clip_name(const std::filesystem::path& path) {
  std::filesystem::path last = path.filename();
  const std::string& name = last.native();
  if (name.empty() || name == "." || name == "..") return false;
  if (!core::valid_utf8(name)) return false;
  constexpr std::string_view prefix = "clip-";
  constexpr std::string_view suffix = ".mp4";
  if (name.size() < prefix.size() + 1 + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size() - suffix.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::string staging_clip_name(uint64_t created_ms, int n) { return fmt::format(".clip-{}-{}.part", created_ms, n); }

bool is_staging_clip_name(std::string_view name) {
  constexpr std::string_view prefix = ".clip-";
  constexpr std::string_view suffix = ".part";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const size_t dash = middle.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == middle.size()) return false;
  for (size_t i = 0; i < middle.size(); ++i) {
    if (i != dash && (middle[i] < '0' || middle[i] > '9')) return false;
  }
  return true;
}

std::string path_text(const std::filesystem::path& path) { return core::utf8_lossy(path.native()); }

Result<command::Reply> get_clips_dir_command(command::Call& call) {
  auto dir = resolve_clips_dir(call.app());
  if (!dir) return Err(dir.error());
  return command::Reply::json(path_text(*dir));
}

}  // namespace vedur::capture::clips
