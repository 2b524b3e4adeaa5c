#include "capture/games/launchers.h"

#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "capture/games/launcher_files.h"
#include "capture/games/protobuf_scan.h"
#include "capture/games/vdf.h"
#include "core/log.h"
#include "core/text.h"
#include "os/win/path.h"

namespace vedur::capture::games {

namespace {

constexpr std::string_view kLaunchersLog = "app_lib::capture::games::launchers";

using os::win::join_path;

std::u16string join_all(std::u16string path, std::initializer_list<std::u16string_view> parts) {
  for (auto part : parts) path = join_path(path, part);
  return path;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Two spellings of one Steam library have one key.
std::string library_key(std::string_view path) {
  std::string key = normalize_path_slashes(path);
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

// Why a launcher step stops reading.
std::string too_many(std::string_view what) {
  return fmt::format("more than {} {}: the rest are not read", kMaxInstalledGames, what);
}

// Blanks, then double quotes, off both ends.
std::string_view riot_value(std::string_view rest) {
  rest = core::trim_unicode_space(rest);
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  return rest;
}

// The members of an Epic manifest that count, read by a strict SAX pass: the top level must be
// one object, the four members must have their types and appear at most once; every other
// member is passed over whatever it holds.
class EpicItemSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> display_name, install_location, app_name, main_game_app_name;
  std::string failure;

  bool null() override { return scalar(Kind::Null, {}); }
  bool boolean(bool) override { return scalar(Kind::Other, {}); }
  bool number_integer(number_integer_t) override { return scalar(Kind::Other, {}); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::Other, {}); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other, {}); }
  bool string(string_t& s) override { return scalar(Kind::Text, s); }
  bool binary(binary_t&) override { return scalar(Kind::Other, {}); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    member_ = nullptr;
    nullable_ = false;
    if (k == "DisplayName") member_ = &display_name;
    if (k == "InstallLocation") member_ = &install_location;
    if (k == "AppName") member_ = &app_name, nullable_ = true;
    if (k == "MainGameAppName") member_ = &main_game_app_name, nullable_ = true;
    if (member_) {
      if (seen_.count(k)) return fail("\"" + k + "\" given twice");
      seen_.insert(k);
      current_key_ = k;
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    if (failure.empty()) failure = "not JSON (byte " + std::to_string(position) + ")";
    return false;
  }

 private:
  enum class Kind { Null, Text, Other };

  bool scalar(Kind kind, const std::string& text) {
    if (depth_ == 0) return fail("not a JSON object");
    if (depth_ != 1 || !member_) return true;
    auto* m = member_;
    member_ = nullptr;
    if (kind == Kind::Text) {
      *m = text;
      return true;
    }
    if (kind == Kind::Null && nullable_) return true;
    return fail("\"" + current_key_ + "\" has the wrong type");
  }
  bool open(bool object) {
    if (depth_ == 0 && !object) return fail("not a JSON object");
    if (depth_ == 1 && member_) return fail("\"" + current_key_ + "\" has the wrong type");
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool fail(std::string why) {
    if (failure.empty()) failure = std::move(why);
    return false;
  }

  size_t depth_ = 0;
  std::optional<std::string>* member_ = nullptr;
  bool nullable_ = false;
  std::string current_key_;
  std::set<std::string> seen_;
};

}  // namespace

bool is_volume_root(std::string_view folder) {
  bool share = false;
  bool device = false;
  if (starts_with(folder, "//")) {
    folder.remove_prefix(2);
    if (starts_with(folder, "?/") || starts_with(folder, "./")) {
      folder.remove_prefix(2);
      device = true;
      if (starts_with(folder, "unc/")) {
        folder.remove_prefix(4);
        share = true;
      }
    } else {
      share = true;
    }
  }
  std::vector<std::string_view> names;  // without empty names and "."
  for (size_t i = 0; i <= folder.size();) {
    size_t end = folder.find('/', i);
    if (end == std::string_view::npos) end = folder.size();
    const std::string_view name = folder.substr(i, end - i);
    if (!name.empty() && name != ".") names.push_back(name);
    i = end + 1;
  }
  if (share) return names.size() <= 2;    // the server, or one of its shares
  if (device) return names.size() <= 1;   // a drive or volume behind a device prefix
  if (names.empty()) return true;         // the root of the current drive
  return names.size() == 1 && names[0].size() == 2 && names[0][1] == ':';  // a drive
}

std::string normalize_path_slashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool same_install_path(std::u16string_view a, std::u16string_view b) {
  return normalize_path_slashes(path_text(a)) == normalize_path_slashes(path_text(b));
}

std::vector<std::string> steam_library_paths(std::string_view libraryfolders_vdf) {
  std::vector<std::string> paths;
  std::set<std::string> seen;
  read_vdf_pairs(
      libraryfolders_vdf,
      [&](std::string_view key, uint32_t depth) {
        return depth == 2 && key == "path" && paths.size() < kMaxSteamLibraries;
      },
      [&](VdfToken t) {
        if (seen.insert(library_key(t.value)).second) paths.push_back(std::move(t.value));
      });
  return paths;
}

std::vector<std::u16string> steam_libraries(std::u16string_view root, const std::vector<std::string>& listed) {
  std::vector<std::u16string> kept;
  std::set<std::string> seen;
  auto add = [&](std::u16string library) {
    if (kept.size() < kMaxSteamLibraries && seen.insert(library_key(path_text(library))).second) {
      kept.push_back(std::move(library));
    }
  };
  add(std::u16string(root));
  for (const auto& p : listed) add(path_units(p));
  return kept;
}

Result<SteamManifest> read_steam_manifest(std::string_view acf) {
  std::optional<std::string> name, installdir;
  read_vdf_pairs(
      acf, [](std::string_view key, uint32_t depth) { return depth == 1 && (key == "name" || key == "installdir"); },
      [&](VdfToken t) { (t.key == "name" ? name : installdir) = std::move(t.value); });
  if (!name) return Err("no \"name\" at depth 1");
  if (!installdir) return Err("no \"installdir\" at depth 1");
  if (*installdir == "Steamworks Shared") return Err("the shared runtime folder \"Steamworks Shared\"");
  return SteamManifest{std::move(*name), std::move(*installdir)};
}

Result<InstalledGame> read_epic_item(std::string_view text) {
  // A byte-order mark is not JSON (the library would pass over it).
  if (starts_with(text, "\xEF\xBB\xBF")) return Err("not JSON (byte 0)");
  EpicItemSax sax;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (!ok) return Err(sax.failure.empty() ? std::string("not JSON") : sax.failure);
  if (!sax.display_name) return Err("no \"DisplayName\"");
  if (!sax.install_location) return Err("no \"InstallLocation\"");
  if (sax.app_name && sax.main_game_app_name && !sax.main_game_app_name->empty() &&
      *sax.app_name != *sax.main_game_app_name) {
    return Errf("an add-on of \"{}\"", *sax.main_game_app_name);
  }
  return InstalledGame{std::move(*sax.display_name), std::move(*sax.install_location)};
}

Result<InstalledGame> read_riot_settings(std::string_view text) {
  constexpr std::string_view kPathKey = "product_install_full_path:";
  constexpr std::string_view kNameKey = "shortcut_name:";
  std::optional<std::string> path, title;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    std::string_view line = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    i = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trim_unicode_space(line);
    if (starts_with(line, kPathKey)) {
      path = std::string(riot_value(line.substr(kPathKey.size())));
    } else if (starts_with(line, kNameKey)) {
      std::string_view v = riot_value(line.substr(kNameKey.size()));
      if (ends_with(v, ".lnk")) v.remove_suffix(4);
      title = std::string(v);
    }
  }
  if (!path) return Err("no \"product_install_full_path:\"");
  if (!title) return Err("no \"shortcut_name:\"");
  return InstalledGame{std::move(*title), std::move(*path)};
}

Result<std::string> battlenet_title(std::string_view install_path) {
  std::vector<std::string_view> names;
  size_t i = 0;
  size_t prefix = 0;  // leading components that name a volume, not a folder
  if (install_path.size() >= 2 && (install_path[0] == '\\' || install_path[0] == '/') &&
      (install_path[1] == '\\' || install_path[1] == '/')) {
    prefix = 2;  // \\server\share
  } else if (install_path.size() >= 2 && install_path[1] == ':') {
    prefix = 1;  // C:
  }
  while (i <= install_path.size()) {
    size_t end = install_path.find_first_of("\\/", i);
    if (end == std::string_view::npos) end = install_path.size();
    std::string_view part = install_path.substr(i, end - i);
    if (!part.empty() && part != ".") names.push_back(part);
    i = end + 1;
  }
  if (names.size() <= prefix) return Err("no folder name");
  if (names.back() == "..") return Err("the path ends in \"..\"");
  return std::string(names.back());
}

LauncherFindings scan_steam_installs() {
  LauncherFindings found;
  std::u16string root;
  if (auto r = steam_root_from_registry()) {
    root = path_units(*r);
  } else {
    found.passed_over.push_back(r.error());
    root = u"C:\\Program Files (x86)\\Steam";
    if (!is_existing_folder(root)) {
      found.passed_over.push_back("no Steam folder at " + path_text(root));
      return found;
    }
  }
  std::vector<std::string> listed;
  if (auto vdf = read_file_text(join_all(root, {u"steamapps", u"libraryfolders.vdf"}))) {
    listed = steam_library_paths(*vdf);
  } else {
    found.passed_over.push_back(vdf.error());
  }
  size_t manifests = 0;
  for (const auto& library : steam_libraries(root, listed)) {
    const std::u16string steamapps = join_path(library, u"steamapps");
    auto entries = list_folder(steamapps);
    if (!entries) {
      found.passed_over.push_back(entries.error());
      continue;
    }
    for (const auto& entry : *entries) {
      const std::string name = path_text(entry);
      if (!starts_with(name, "appmanifest_") || !ends_with(name, ".acf")) continue;
      if (manifests++ == kMaxInstalledGames) {
        found.passed_over.push_back(too_many("Steam manifests"));
        return found;
      }
      auto text = read_file_text(join_path(steamapps, entry));
      if (!text) {
        found.passed_over.push_back(text.error());
        continue;
      }
      auto manifest = read_steam_manifest(*text);
      if (!manifest) {
        found.passed_over.push_back(name + ": " + manifest.error());
        continue;
      }
      found.games.push_back({std::move(manifest->name),
                             path_text(join_all(steamapps, {u"common", path_units(manifest->installdir)}))});
    }
  }
  return found;
}

LauncherFindings scan_epic_installs() {
  LauncherFindings found;
  const std::u16string folder = join_all(program_data_folder(), {u"Epic", u"EpicGamesLauncher", u"Data", u"Manifests"});
  auto entries = list_folder(folder);
  if (!entries) {
    found.passed_over.push_back(entries.error());
    return found;
  }
  size_t items = 0;
  for (const auto& entry : *entries) {
    const std::string name = path_text(entry);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "item") continue;
    if (items++ == kMaxInstalledGames) {
      found.passed_over.push_back(too_many("Epic manifests"));
      break;
    }
    auto text = read_file_text(join_path(folder, entry));
    if (!text) {
      found.passed_over.push_back(text.error());
      continue;
    }
    auto item = read_epic_item(*text);
    if (!item) {
      found.passed_over.push_back(name + ": " + item.error());
      continue;
    }
    found.games.push_back(std::move(*item));
  }
  return found;
}

LauncherFindings scan_riot_installs() {
  LauncherFindings found;
  const std::u16string folder = join_all(program_data_folder(), {u"Riot Games", u"Metadata"});
  auto entries = list_folder(folder);
  if (!entries) {
    found.passed_over.push_back(entries.error());
    return found;
  }
  for (size_t read = 0; const auto& entry : *entries) {
    if (read++ == kMaxInstalledGames) {
      found.passed_over.push_back(too_many("Riot products"));
      break;
    }
    const std::u16string settings =
        join_path(join_path(folder, entry), path_units(fmt::format("{}.product_settings.yaml", path_text(entry))));
    auto text = read_file_text(settings);
    if (!text) {
      found.passed_over.push_back(text.error());
      continue;
    }
    auto game = read_riot_settings(*text);
    if (!game) {
      found.passed_over.push_back(path_text(entry) + ": " + game.error());
      continue;
    }
    found.games.push_back(std::move(*game));
  }
  return found;
}

LauncherFindings scan_battlenet_installs() {
  LauncherFindings found;
  auto bytes = read_file_bytes(join_all(program_data_folder(), {u"Battle.net", u"Agent", u"product.db"}));
  if (!bytes) {
    found.passed_over.push_back(bytes.error());
    return found;
  }
  BattlenetDatabase database = read_battlenet_database(*bytes, kMaxInstalledGames);
  for (auto& install : database.installs) {
    if (install.product_code == "bna" || install.product_code == "agent") {
      found.passed_over.push_back("the launcher's own product \"" + install.product_code + "\"");
      continue;
    }
    auto title = battlenet_title(install.install_path);
    if (!title) {
      found.passed_over.push_back(install.product_code + ": " + title.error());
      continue;
    }
    found.games.push_back({std::move(*title), std::move(install.install_path)});
  }
  if (database.cut) found.passed_over.push_back(too_many("Battle.net installs"));
  return found;
}

std::vector<InstalledGame> finish_installed_games(std::vector<InstalledGame> games) {
  std::vector<InstalledGame> out;
  for (auto& g : games) {
    const std::string_view name = core::trim_unicode_space(g.name);
    const std::string_view dir = core::trim_unicode_space(g.install_dir);
    if (name.empty() || dir.empty()) continue;
    std::string folder = normalize_path_slashes(dir);
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    folder += '/';
    // Every program on a drive or share lies below its root: such a folder would claim them all.
    if (is_volume_root(folder)) continue;
    out.push_back({std::string(name), std::move(folder)});
  }
  return out;
}

std::vector<InstalledGame> scan_launcher_installs() {
  std::vector<InstalledGame> all;
  for (auto step : {scan_steam_installs, scan_epic_installs, scan_riot_installs, scan_battlenet_installs}) {
    auto found = step();  // what was passed over is dropped here, without a word
    for (auto& g : found.games) {
      if (all.size() == kMaxInstalledGames) break;
      all.push_back(std::move(g));
    }
  }
  LOG_DEBUG(kLaunchersLog, "[Launchers] {} installed games on record", all.size());
  return finish_installed_games(std::move(all));
}

}  // namespace vedur::capture::games
