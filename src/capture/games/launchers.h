#pragma once
// The games that the Steam, Epic Games, Riot and Battle.net launchers have installed on this
// machine, read from the per-user registry, the ProgramData folder and the launchers' own
// library, manifest and database files. The scan only reads, keeps no state and never fails:
// every reader answers what it found and the reasons for what it passed over, and the scan
// drops the reasons without a word.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vedur::capture::games {

// One installed game. In a finished list `name` is trimmed and never empty, and `install_dir`
// is never empty, uses '/' separators, has ASCII letters in lower case and ends in exactly one
// '/' (D:\Games\Lib\steamapps\common\Example Game -> d:/games/lib/steamapps/common/example game/).
struct InstalledGame {
  std::string name;
  std::string install_dir;
  bool operator==(const InstalledGame&) const = default;
};

// What one launcher step found: the games (unfinished: titles and folders as read) and why
// entries were passed over, in the order met.
struct LauncherFindings {
  std::vector<InstalledGame> games;
  std::vector<std::string> passed_over;
};

// The most games a scan lists, and the most records (Steam manifests, Epic manifests, Riot
// settings files, Battle.net installs) one launcher step reads: far above any real machine's,
// so that a hostile library list or folder cannot make a scan, and every detection waiting on
// it, take long.
inline constexpr size_t kMaxInstalledGames = 5000;
// The most Steam libraries scanned, the root included.
inline constexpr size_t kMaxSteamLibraries = 64;

// The path with each '\' turned into '/' and each ASCII capital lower-cased; every other byte
// is kept, so the length in bytes is the same.
std::string normalize_path_slashes(std::string_view path);

// The two paths (as text, unpaired surrogates as U+FFFD) are equal after normalize_path_slashes.
// Trailing separators count: d:/lib and d:/lib/ differ.
bool same_install_path(std::u16string_view a, std::u16string_view b);

// --- readers of one file each ----------------------------------------------------------------
// libraryfolders.vdf: the value of every "path" pair at depth 2, in text order, each folder
// once (the first spelling of it; see steam_libraries) and at most kMaxSteamLibraries of them.
std::vector<std::string> steam_library_paths(std::string_view libraryfolders_vdf);
// The libraries to scan: the root, then the file's libraries, each folder once however often
// and however spelt it is listed (equal after normalize_path_slashes with trailing separators
// taken off), at most kMaxSteamLibraries in all.
std::vector<std::u16string> steam_libraries(std::u16string_view root, const std::vector<std::string>& listed);
// An appmanifest_*.acf: the title ("name") and the folder name under steamapps\common
// ("installdir"), each the last pair of that key at depth 1. Fails without either, and for the
// shared runtime folder "Steamworks Shared".
struct SteamManifest {
  std::string name;
  std::string installdir;
  bool operator==(const SteamManifest&) const = default;
};
Result<SteamManifest> read_steam_manifest(std::string_view acf);
// An Epic Games launcher manifest (*.item, one JSON object): "DisplayName" and
// "InstallLocation" (texts, required), "AppName" and "MainGameAppName" (texts or null). Fails
// for text that is not one JSON object, a missing or mistyped member, one of the four given
// twice, and an add-on (both names given, the main game's not empty, and the two differ).
Result<InstalledGame> read_epic_item(std::string_view text);
// A Riot product's settings (YAML, read line by line): "product_install_full_path:" and
// "shortcut_name:" (without a final ".lnk") at the start of a trimmed line, trimmed of blanks
// and double quotes; the later line of a kind wins. Fails without both.
Result<InstalledGame> read_riot_settings(std::string_view text);
// The title of a Battle.net install: the last name of its path ('\' and '/' both separate,
// trailing separators ignored). Fails for a bare root and a path ending in "..".
Result<std::string> battlenet_title(std::string_view install_path);

// --- one launcher each, over the machine -------------------------------------------------------
LauncherFindings scan_steam_installs();
LauncherFindings scan_epic_installs();
LauncherFindings scan_riot_installs();
LauncherFindings scan_battlenet_installs();

// Whether a folder in the finished form (normalised, ending in '/') is the root of a volume: a
// drive ("c:/"), the root of the current drive ("/"), a server or one of its shares
// ("//server/share/"), also behind a device prefix ("//?/c:/", "//?/unc/server/share/").
bool is_volume_root(std::string_view folder);

// The finished list: entries whose title or folder is blank after trimming are dropped; titles
// are trimmed; folders are trimmed, normalised and end in exactly one '/'. An entry whose
// folder is then a volume root is dropped too: everything on the volume lies below it, so it
// would make every program there that game.
std::vector<InstalledGame> finish_installed_games(std::vector<InstalledGame> games);

// Steam, then Epic, Riot and Battle.net, finished; at most kMaxInstalledGames games. Logs the
// number found before finishing at debug level (target app_lib::capture::games::launchers).
std::vector<InstalledGame> scan_launcher_installs();

}  // namespace vedur::capture::games
