#include "capture/clips/clips_folder.h"

#include <cerrno>
#include <mutex>
#include <optional>

#include "core/log.h"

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

namespace stdfs = std::filesystem;

// The system's own trees: what lies there is no folder anyone keeps files in.
constexpr std::string_view kKernelTrees[] = {"proc", "sys", "dev"};

// The first control character of `text` (C0, DEL or C1) as "U+XXXX", if any.
std::optional<std::string> control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return fmt::format("U+{:04X}", b);
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return fmt::format("U+{:04X}", next);
    }
  }
  return std::nullopt;
}

// The kernel tree an absolute path lies in, if any.
std::optional<std::string_view> kernel_tree_of(const stdfs::path& path) {
  const stdfs::path normal = path.lexically_normal();
  auto part = normal.begin();
  if (part == normal.end() || *part != "/") return std::nullopt;
  if (++part == normal.end()) return std::nullopt;
  for (std::string_view tree : kKernelTrees) {
    if (part->native() == tree) return tree;
  }
  return std::nullopt;
}

// What the setting file holds, as far as it tells the clips folder in force.
struct SettingRead {
  enum class Kind {
    Chosen,      // a folder that may be used: `dir`
    None,        // no setting (no file, or only white space): the default folder
    NotUsed,     // a setting that is none of the program's, or names a folder no clips can be kept
                 // in (`why`): the default folder
    Unreadable,  // a file that may hold a choice but cannot be read now (`why`): no folder
  };
  Kind kind = Kind::None;
  stdfs::path dir;
  std::string why;
};

// Why the setting file, which could not be read, is none of the program's (what stands in its
// place, or its size); none when it may still hold a choice (a regular file that cannot be read
// now).
std::optional<std::string> no_setting_kind(const stdfs::path& setting) {
  auto item = os::fs::stat_nofollow(setting);
  if (!item) return std::nullopt;
  std::string via;
  if (item->kind == os::fs::EntryKind::Link) {
    auto target = os::fs::canonical_path(setting);
    if (!target) {
      if (target.error().code == ENOENT || target.error().code == ELOOP) return "it is a link that leads nowhere";
      return std::nullopt;
    }
    item = os::fs::stat_nofollow(*target);
    if (!item) return std::nullopt;
    via = "a link to ";
  }
  switch (item->kind) {
    case os::fs::EntryKind::Dir:
      return fmt::format("it is {}a folder, not a file", via);
    case os::fs::EntryKind::Other:
      return fmt::format("it is {}a FIFO, a device or a socket, not a file", via);
    case os::fs::EntryKind::File:
      if (item->size > kLargestClipsDirSetting) {
        return fmt::format("it holds {} bytes, more than any setting this program writes ({} bytes)", item->size,
                           kLargestClipsDirSetting);
      }
      return std::nullopt;
    case os::fs::EntryKind::Link:
      break;
  }
  return std::nullopt;
}

SettingRead read_setting(const stdfs::path& setting) {
  auto text = os::fs::read_small_file(setting, kLargestClipsDirSetting, "clips folder setting this program writes");
  if (!text) {
    auto item = os::fs::stat_nofollow(setting);
    if (!item && item.error().code == ENOENT) return {};
    if (auto why = no_setting_kind(setting)) return {SettingRead::Kind::NotUsed, {}, std::move(*why)};
    return {SettingRead::Kind::Unreadable, {}, text.error()};
  }
  if (!core::valid_utf8(*text)) return {SettingRead::Kind::NotUsed, {}, "it is not UTF-8 text"};
  const std::string_view chosen = core::trim_unicode_space(*text);
  if (chosen.empty()) return {};
  stdfs::path dir{std::string(chosen)};
  if (auto why = clips_dir_refusal(dir)) return {SettingRead::Kind::NotUsed, {}, std::move(*why)};
  // Every link on the way: one may lead into the system's trees. A walk that fails otherwise (a
  // folder on the way that cannot be read) refuses nothing: the folder is the user's choice, and
  // what is done there fails with its own reason.
  if (auto steps = os::fs::resolution_steps(dir)) {
    if (auto why = clips_dir_refusal(dir, *steps)) return {SettingRead::Kind::NotUsed, {}, std::move(*why)};
  }
  return {SettingRead::Kind::Chosen, std::move(dir), {}};
}

// The setting that was not used that the log was last told of (file and why), so that each is
// said once, and again only once the setting found has changed.
struct SettingSaid {
  std::mutex mutex;
  std::string said;
};

SettingSaid& setting_said() {
  static auto* said = new SettingSaid();  // outlives static destruction: a resolve may still run
  return *said;
}

// Tells the log of the setting `read` of the file `setting` when it is not used and the log was
// not told of it last; a setting used clears what was told.
void say_setting(const stdfs::path& setting, const SettingRead& read, const stdfs::path& default_dir) {
  const bool unused = read.kind == SettingRead::Kind::NotUsed || read.kind == SettingRead::Kind::Unreadable;
  std::string key = unused ? fmt::format("{}\n{}\n{}", static_cast<int>(read.kind), path_text(setting), read.why)
                           : std::string();
  {
    SettingSaid& said = setting_said();
    std::lock_guard lock(said.mutex);
    if (said.said == key) return;
    said.said = key;
  }
  if (read.kind == SettingRead::Kind::NotUsed) {
    LOG_WARN(kStagedLogTarget, "[Replay] the clips folder setting {} is not used: {}; the clips folder in force is the "
             "default one, {}", path_text(setting), read.why, path_text(default_dir));
  } else if (read.kind == SettingRead::Kind::Unreadable) {
    LOG_WARN(kStagedLogTarget, "[Replay] the clips folder setting {} cannot be read: {}; no clip is saved, listed, "
             "read or deleted and no folder move runs until it can be", path_text(setting), read.why);
  }
}

// resolve_clips_dir; with `strict`, a setting that is there and not used is an error too.
Result<stdfs::path> resolve_clips_dir_from(const AppDataDirFn& app_data, bool strict) {
  auto base = app_data();
  if (!base) return Err(base.error());
  const stdfs::path setting = *base / std::string(kClipsDirSettingFile);
  SettingRead read = read_setting(setting);
  say_setting(setting, read, *base / std::string(kDefaultClipsFolder));
  switch (read.kind) {
    case SettingRead::Kind::Chosen:
      return std::move(read.dir);
    case SettingRead::Kind::Unreadable:
      return Errf("read clips dir setting: {}", read.why);
    case SettingRead::Kind::NotUsed:
      if (strict) return Errf("the clips folder setting {} is not used: {}", path_text(setting), read.why);
      break;
    case SettingRead::Kind::None:
      break;
  }
  auto again = app_data();
  if (!again) return Err(again.error());
  return *again / std::string(kDefaultClipsFolder);
}

}  // namespace

std::optional<std::string> clips_dir_refusal(const stdfs::path& dir, std::span<const stdfs::path> steps) {
  if (auto control = control_character(dir.native())) return fmt::format("the path holds a control character ({})", *control);
  if (!dir.is_absolute()) return fmt::format("{} is not an absolute path", path_text(dir));
  const auto in_kernel_tree = [&](const stdfs::path& at) -> std::optional<std::string> {
    auto tree = kernel_tree_of(at);
    if (!tree) return std::nullopt;
    return fmt::format("{} lies in /{}, the system's own tree, where no clips can be kept", path_text(dir), *tree);
  };
  if (auto why = in_kernel_tree(dir)) return why;
  for (const stdfs::path& step : steps) {
    if (auto why = in_kernel_tree(step)) return why;
  }
  return std::nullopt;
}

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
