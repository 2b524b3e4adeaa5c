#include "capture/platform/process.h"

#include "capture/platform/target_id.h"
#include "core/text.h"
#include "os/win/process.h"
#include "os/win/window.h"

namespace vedur::capture::platform {

namespace win = os::win;

namespace {

constexpr uint32_t kPathUnits = 512;

struct CompanionSearch {
  std::vector<std::string> wanted;  // ASCII-lower-cased executable names
  std::optional<win::Hwnd> found;
};

bool wanted_process(win::Hwnd hwnd, const CompanionSearch& search) {
  auto exe = window_process_name(hwnd);
  if (!exe) return false;
  const std::string lower = core::ascii_lower(*exe);
  for (const auto& w : search.wanted) {
    if (w == lower) return true;
  }
  return false;
}

std::optional<win::Hwnd> search(const std::vector<std::string>& exes, win::WndEnumProc proc) {
  if (exes.empty()) return std::nullopt;
  CompanionSearch state;
  for (const auto& e : exes) state.wanted.push_back(core::ascii_lower(e));
  (void)win::EnumWindows(proc, reinterpret_cast<intptr_t>(&state));
  return state.found;
}

}  // namespace

std::optional<std::string> process_image_path(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const win::Handle process =
      win::OpenProcess(win::kProcessQueryLimitedInformation, /*inherit=*/false, pid);
  if (process == win::Handle{} || process == win::kInvalidHandleValue) return std::nullopt;
  char16_t buffer[kPathUnits] = {};
  uint32_t size = kPathUnits;
  const bool ok = win::QueryFullProcessImageNameW(process, 0, buffer, &size);
  (void)win::CloseHandle(process);
  if (!ok || size == 0) return std::nullopt;
  const std::string text = core::utf16_to_utf8_lossy(std::u16string_view(buffer, size));
  const std::string_view trimmed = core::trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> window_process_name(win::Hwnd hwnd) {
  uint32_t pid = 0;
  win::GetWindowThreadProcessId(hwnd, &pid);
  if (pid == 0) return std::nullopt;
  auto path = process_image_path(pid);
  if (!path) return std::nullopt;
  const size_t slash = path->rfind('\\');
  const std::string_view name =
      core::trim_unicode_space(slash == std::string::npos ? std::string_view(*path)
                                                          : std::string_view(*path).substr(slash + 1));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

CompanionSet companions_for_target(std::string_view target_id) {
  auto hwnd = read_window_id(target_id);
  if (!hwnd) return {};
  auto exe = window_process_name(static_cast<win::Hwnd>(*hwnd));
  if (!exe) return {};
  if (core::ascii_iequals(*exe, "League of Legends.exe")) return {{}, {"LeagueClientUx.exe"}};
  if (core::ascii_iequals(*exe, "LeagueClientUx.exe")) return {{"League of Legends.exe"}, {}};
  return {};
}

bool companion_window_proc(win::Hwnd hwnd, intptr_t state) {
  auto& s = *reinterpret_cast<CompanionSearch*>(state);
  if (!win::IsWindowVisible(hwnd) || win::IsIconic(hwnd)) return true;
  win::Rect r;
  if (!win::GetWindowRect(hwnd, &r)) return true;
  if (int64_t{r.right} - r.left < 400 || int64_t{r.bottom} - r.top < 300) return true;
  if (!wanted_process(hwnd, s)) return true;
  s.found = hwnd;
  return false;
}

bool companion_process_proc(win::Hwnd hwnd, intptr_t state) {
  auto& s = *reinterpret_cast<CompanionSearch*>(state);
  if (!wanted_process(hwnd, s)) return true;
  s.found = hwnd;
  return false;
}

std::optional<win::Hwnd> find_companion_window(const std::vector<std::string>& exes) {
  return search(exes, companion_window_proc);
}

std::optional<win::Hwnd> find_companion_process_window(const std::vector<std::string>& exes) {
  return search(exes, companion_process_proc);
}

}  // namespace vedur::capture::platform
