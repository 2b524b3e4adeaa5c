#pragma once
// What the launcher scan reads of the machine, through the platform layer: the Steam root in
// the per-user registry, the ProgramData folder, folder listings, folder tests and whole files.
// Each read answers a value or the reason it failed; the scan passes over failures silently.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vedur::capture::games {

// "SteamPath" of HKEY_CURRENT_USER\Software\Valve\Steam, a REG_SZ read into 1,024 UTF-16 units:
// the text up to the first NUL unit (all of them when there is none), each unpaired surrogate
// as U+FFFD. Fails when the call fails or the text is empty.
Result<std::string> steam_root_from_registry();

// The ProgramData variable, else "C:\ProgramData".
std::u16string program_data_folder();

// The names of a folder's entries in the order the listing gives them, without "." and "..";
// entries that cannot be read are passed over. Fails when the folder cannot be listed.
Result<std::vector<std::u16string>> list_folder(std::u16string_view folder);

// Whether the path is an existing folder.
bool is_existing_folder(std::u16string_view path);

// The largest launcher file read, far above any real library list, manifest, settings file or
// product database: a larger one is passed over unread.
inline constexpr uint64_t kLauncherFileCap = 16ull * 1024 * 1024;

// The file's bytes; a file larger than kLauncherFileCap fails the read.
Result<std::vector<uint8_t>> read_file_bytes(std::u16string_view path);
// The file as text; bytes that are not UTF-8 fail the read.
Result<std::string> read_file_text(std::u16string_view path);

// Paths as text and back: UTF-16 with unpaired surrogates as U+FFFD, UTF-8 as UTF-16.
std::string path_text(std::u16string_view path);
std::u16string path_units(std::string_view text);

}  // namespace vedur::capture::games
