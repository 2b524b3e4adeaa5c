#include "os/sim/scenario.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <cstdlib>
#include <map>
#include <set>

#include "core/text.h"
#include "os/sim/json_input.h"

namespace vedur::os::sim {

namespace {

using nlohmann::json;

// The built-in desktop: two monitors; a game with its client (the two halves of a companion
// pair); a browser; a notepad with an owned dialog; a music player with a tool palette, a
// message window and a full-monitor no-activate visualiser; an elevated terminal whose process
// cannot be queried; the shell's taskbar, desktop and notification surfaces; and the program
// itself with its web view's browser process tree. Processes that play carry a tone. The
// environment names the Windows folder, and the drive map puts one bold sans-serif font file
// (from Debian's fonts-dejavu-core) into its fonts folder. The registry and the drive map show
// the launchers' files of src/os/sim/machine (@MACHINE@): the music player is a Steam install,
// the game a Riot one. Two media sessions play: the music player's and a known player's.
constexpr std::string_view kDefaultScenario = R"json({
  "selfPid": 6200,
  "webviewBrowserPid": 6240,
  "monitors": [
    {"handle": 65537, "device": "\\\\.\\DISPLAY1", "rect": [0, 0, 1920, 1080],
     "work": [0, 0, 1920, 1032], "refreshHz": 144, "primary": true},
    {"handle": 65539, "device": "\\\\.\\DISPLAY2", "rect": [1920, 0, 3286, 768],
     "work": [1920, 0, 3286, 768], "refreshHz": 60}
  ],
  "processes": [
    {"pid": 4, "parent": 0, "exe": "System", "queryDenied": true, "threads": 180},
    {"pid": 688, "parent": 4, "image": "C:\\Windows\\System32\\csrss.exe", "queryDenied": true},
    {"pid": 5012, "parent": 4972, "image": "C:\\Windows\\explorer.exe", "threads": 90,
     "icon": {"kind": "alpha", "size": 32, "color": "#F2C94C", "seed": 2}},
    {"pid": 5400, "parent": 1204, "image": "C:\\Windows\\System32\\ctfmon.exe"},
    {"pid": 5528, "parent": 1204, "image": "C:\\Windows\\SystemApps\\MicrosoftWindows.Client.CBS_cw5n1h2txyewy\\TextInputHost.exe"},
    {"pid": 5610, "parent": 1204, "image": "C:\\Windows\\SystemApps\\ShellExperienceHost_cw5n1h2txyewy\\ShellExperienceHost.exe"},
    {"pid": 5700, "parent": 1204, "image": "C:\\Windows\\ImmersiveControlPanel\\SystemSettings.exe"},
    {"pid": 6200, "parent": 5012, "image": "C:\\Users\\Player\\AppData\\Local\\Vedur\\vedur.exe", "threads": 40,
     "icon": {"kind": "alpha", "size": 32, "color": "#5865F2", "seed": 1}},
    {"pid": 6240, "parent": 6200, "image": "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\msedgewebview2.exe"},
    {"pid": 6260, "parent": 6240, "image": "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\msedgewebview2.exe"},
    {"pid": 6280, "parent": 6240, "image": "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\msedgewebview2.exe"},
    {"pid": 6300, "parent": 6240, "image": "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\msedgewebview2.exe",
     "audio": {"toneHz": 880, "level": 0.2}},
    {"pid": 7400, "parent": 5012, "image": "C:\\Program Files\\Kestrel\\kestrel.exe", "threads": 60,
     "icon": {"kind": "alpha", "size": 32, "color": "#E8590C", "seed": 3}},
    {"pid": 7420, "parent": 7400, "image": "C:\\Program Files\\Kestrel\\kestrel.exe",
     "audio": {"toneHz": 660, "level": 0.2}},
    {"pid": 7440, "parent": 7400, "image": "C:\\Program Files\\Kestrel\\kestrel.exe"},
    {"pid": 7800, "parent": 5012, "image": "C:\\Windows\\System32\\notepad.exe",
     "icon": {"kind": "opaque", "size": 32, "color": "#4DABF7", "seed": 1}},
    {"pid": 8100, "parent": 5012, "image": "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Lumen\\lumen.exe"},
    {"pid": 8800, "parent": 5012, "image": "C:\\Riot Games\\League of Legends\\LeagueClientUx.exe",
     "audio": {"toneHz": 330, "level": 0.1},
     "icon": {"kind": "alpha", "size": 32, "color": "#C89B3C", "seed": 4}},
    {"pid": 9100, "parent": 8800, "image": "C:\\Riot Games\\League of Legends\\Game\\League of Legends.exe",
     "threads": 70, "audio": {"toneHz": 440, "level": 0.3},
     "icon": {"kind": "alpha", "size": 32, "color": "#0AC8B9", "seed": 5}},
    {"pid": 9300, "parent": 5012, "image": "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
     "queryDenied": true}
  ],
  "windows": [
    {"key": "taskbar", "pid": 5012, "class": "Shell_TrayWnd", "title": "",
     "rect": [0, 1032, 1920, 1080], "picture": {"kind": "static", "color": "#1F2430", "seed": 9}},
    {"key": "game-overlay", "pid": 9100, "class": "GameOverlayWindow", "title": "League of Legends overlay",
     "exStyle": 134217888, "rect": [1600, 40, 1900, 200],
     "picture": {"kind": "static", "color": "#101820", "seed": 12}},
    {"key": "game", "pid": 9100, "class": "RiotWindowClass", "title": "League of Legends (TM) Client",
     "rect": [0, 0, 1920, 1080], "picture": {"kind": "moving", "color": "#0AC8B9", "seed": 5}},
    {"key": "launcher", "pid": 8800, "class": "RCLIENT", "title": "League of Legends",
     "rect": [1966, 24, 3246, 744], "picture": {"kind": "static", "color": "#1E2328", "seed": 4}},
    {"key": "browser", "pid": 7400, "class": "KestrelWindowClass", "title": "Patch notes — Kestrel",
     "rect": [200, 100, 1500, 900], "picture": {"kind": "static", "color": "#E8590C", "seed": 3}},
    {"key": "browser-blank", "pid": 7400, "class": "KestrelWindowClass", "title": "  ",
     "rect": [300, 200, 1100, 800], "picture": {"kind": "static", "color": "#F1F3F5", "seed": 6}},
    {"key": "notepad", "pid": 7800, "class": "Notepad", "title": "notes.txt - Notepad",
     "rect": [400, 150, 1200, 750], "picture": {"kind": "static", "color": "#FFFFFF", "seed": 7}},
    {"key": "notepad-save", "pid": 7800, "class": "#32770", "title": "Save as", "owner": "notepad",
     "rect": [500, 250, 1000, 650], "picture": {"kind": "static", "color": "#DEE2E6", "seed": 8}},
    {"key": "lumen", "pid": 8100, "class": "LumenMainWindow", "title": "Lumen",
     "rect": [2100, 100, 3000, 700], "picture": {"kind": "static", "color": "#7048E8", "seed": 10},
     "classIcon": {"kind": "alpha", "size": 32, "color": "#7048E8", "seed": 2},
     "classIconSmall": {"kind": "alpha", "size": 16, "color": "#7048E8", "seed": 2}},
    {"key": "lumen-palette", "pid": 8100, "class": "LumenPalette", "title": "Equaliser",
     "exStyle": 128, "rect": [2050, 600, 2350, 740], "picture": {"kind": "static", "color": "#5F3DC4", "seed": 11}},
    {"key": "lumen-message", "pid": 8100, "class": "LumenMessageWindow", "title": "Lumen",
     "rect": [0, 0, 0, 0], "picture": {"kind": "none"}},
    {"key": "lumen-hidden", "pid": 8100, "class": "LumenHookWindow", "title": "Lumen hook",
     "visible": false, "rect": [0, 0, 200, 200]},
    {"key": "lumen-visualiser", "pid": 8100, "class": "LumenVisualiser", "title": "Lumen Visualiser",
     "exStyle": 134217728, "rect": [1920, 0, 3286, 768],
     "picture": {"kind": "moving", "color": "#3B1F7A", "seed": 13}},
    {"key": "terminal", "pid": 9300, "class": "ConsoleWindowClass", "title": "Administrator: Windows PowerShell",
     "rect": [600, 300, 1400, 800], "picture": {"kind": "static", "color": "#012456", "seed": 14},
     "classIconSmall": {"kind": "opaque", "size": 16, "color": "#012456", "seed": 1}},
    {"key": "downloads", "pid": 5012, "class": "CabinetWClass", "title": "Downloads", "minimized": true,
     "rect": [700, 200, 1500, 800], "picture": {"kind": "static", "color": "#FFD43B", "seed": 15}},
    {"key": "notification-center", "pid": 5012, "class": "Windows.UI.Core.CoreWindow",
     "title": "Notification Center", "cloaked": true, "rect": [1500, 0, 1920, 1032],
     "picture": {"kind": "static", "color": "#202020", "seed": 16}},
    {"key": "toast", "pid": 5610, "class": "Windows.UI.Core.CoreWindow", "title": "New notification",
     "cloaked": true, "rect": [1540, 820, 1910, 1020], "picture": {"kind": "static", "color": "#2B2B2B", "seed": 17}},
    {"key": "input-experience", "pid": 5528, "class": "Windows.UI.Core.CoreWindow",
     "title": "Windows Input Experience", "cloaked": true, "rect": [0, 0, 1920, 1032],
     "picture": {"kind": "static", "color": "#2B2B2B", "seed": 18}},
    {"key": "settings", "pid": 5700, "class": "Windows.UI.Core.CoreWindow", "title": "Settings",
     "cloaked": true, "rect": [300, 100, 1300, 800], "picture": {"kind": "static", "color": "#F3F3F3", "seed": 19}},
    {"key": "ime", "pid": 5400, "class": "MSCTFIME UI", "title": "MSCTFIME UI", "visible": false,
     "rect": [0, 0, 0, 0], "picture": {"kind": "none"}},
    {"key": "workerw", "pid": 5012, "class": "WorkerW", "title": "", "visible": false,
     "rect": [0, 0, 3286, 1080], "picture": {"kind": "none"}},
    {"key": "desktop", "pid": 5012, "class": "Progman", "title": "Program Manager",
     "rect": [0, 0, 3286, 1080], "picture": {"kind": "none"}}
  ],
  "gpu": {"description": "NVIDIA GeForce RTX 4070", "vendorId": 4318, "deviceId": 10118,
          "dedicatedVideoMemory": 12878610432, "umdVersion": "32.0.15.6094",
          "nvenc": {"apiVersion": "13.0", "codecs": ["av1", "h264"], "tenBit": true,
                    "temporalLayers": 3, "referenceInvalidation": true, "maxSessions": 8},
          "amf": null,
          "mfEncoders": [
            {"name": "NVIDIA AV1 Encoder MFT", "codec": "av1", "vendorId": 4318, "async": true},
            {"name": "NVIDIA H.264 Encoder MFT", "codec": "h264", "vendorId": 4318, "async": true}
          ]},
  "environment": {"WINDIR": "C:\\Windows", "SystemRoot": "C:\\Windows", "ProgramData": "C:\\ProgramData"},
  "drives": {
    "C:\\Windows\\Fonts\\arialbd.ttf": "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "C:\\Program Files (x86)\\Steam": "@MACHINE@/steam",
    "C:\\ProgramData": "@MACHINE@/programdata"
  },
  "registry": {
    "HKEY_CURRENT_USER\\Software\\Valve\\Steam": {"SteamPath": "c:/program files (x86)/steam"}
  },
  "media": {"sessions": [
    {"appId": "Lumen.exe", "status": "playing", "title": "Visualiser demo", "artist": "Lumen"},
    {"appId": "Spotify.exe", "status": "playing", "title": "Night Drive", "artist": "Harbour Lights"}
  ]}
}
)json";

Status expect_keys(const json& object, std::string_view what, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return Errf("scenario: {} must be an object", what);
  for (const auto& [k, v] : object.items()) {
    bool known = false;
    for (auto key : keys) known = known || key == k;
    if (!known) return Errf("scenario: unknown key \"{}\" in {}", k, what);
  }
  return Ok();
}

template <class T>
Result<T> number(const json& o, const char* key, T fallback, std::string_view what) {
  if (!o.contains(key)) return fallback;
  const json& v = o.at(key);
  if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return Errf("scenario: \"{}\" of {} must be a number", key, what);
    return v.get<T>();
  } else if constexpr (std::is_signed_v<T>) {
    if (!v.is_number_integer()) return Errf("scenario: \"{}\" of {} must be an integer", key, what);
    const auto x = v.get<int64_t>();
    if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) {
      return Errf("scenario: \"{}\" of {} is out of range", key, what);
    }
    return static_cast<T>(x);
  } else {
    if (!v.is_number_unsigned()) {
      return Errf("scenario: \"{}\" of {} must be a non-negative integer", key, what);
    }
    const auto x = v.get<uint64_t>();
    if (x > std::numeric_limits<T>::max()) return Errf("scenario: \"{}\" of {} is out of range", key, what);
    return static_cast<T>(x);
  }
}

Result<bool> boolean(const json& o, const char* key, bool fallback, std::string_view what) {
  if (!o.contains(key)) return fallback;
  if (!o.at(key).is_boolean()) return Errf("scenario: \"{}\" of {} must be true or false", key, what);
  return o.at(key).get<bool>();
}

Result<std::string> string_field(const json& o, const char* key, std::string fallback,
                                 std::string_view what) {
  if (!o.contains(key)) return fallback;
  if (!o.at(key).is_string()) return Errf("scenario: \"{}\" of {} must be a text", key, what);
  return o.at(key).get<std::string>();
}

// The edge of an icon and of a monitor, in pixels: what the system can hold.
inline constexpr int32_t kMaxIconSize = 256;
inline constexpr int64_t kMaxMonitorEdge = 16384;
inline constexpr uint32_t kMaxRefreshHz = 1000;

// A UTF-16 text: "key" as a JSON string, or "keyUnits" as an array of code units (which may
// hold unpaired surrogates).
Result<std::u16string> text16(const json& o, const std::string& key, std::string_view what) {
  const std::string units_key = key + "Units";
  if (o.contains(units_key)) {
    const json& a = o.at(units_key);
    if (!a.is_array()) return Errf("scenario: \"{}\" of {} must be an array", units_key, what);
    std::u16string out;
    for (const auto& u : a) {
      if (!u.is_number_unsigned() || u.get<uint64_t>() > 0xFFFF) {
        return Errf("scenario: \"{}\" of {} must hold UTF-16 code units", units_key, what);
      }
      out.push_back(static_cast<char16_t>(u.get<uint64_t>()));
    }
    return out;
  }
  if (!o.contains(key)) return std::u16string();
  if (!o.at(key).is_string()) return Errf("scenario: \"{}\" of {} must be a text", key, what);
  return core::utf8_to_utf16_lossy(o.at(key).get<std::string>());
}

Result<Rect> rect(const json& o, const char* key, std::string_view what) {
  if (!o.contains(key)) return Rect{};
  const json& a = o.at(key);
  if (!a.is_array() || a.size() != 4) {
    return Errf("scenario: \"{}\" of {} must be [left, top, right, bottom]", key, what);
  }
  int32_t v[4];
  for (size_t i = 0; i < 4; ++i) {
    if (!a[i].is_number_integer()) return Errf("scenario: \"{}\" of {} must hold integers", key, what);
    const auto x = a[i].get<int64_t>();
    if (x < INT32_MIN || x > INT32_MAX) return Errf("scenario: \"{}\" of {} is out of range", key, what);
    v[i] = static_cast<int32_t>(x);
  }
  return Rect{v[0], v[1], v[2], v[3]};
}

Result<uint32_t> colour(const json& o, const char* key, uint32_t fallback, std::string_view what) {
  if (!o.contains(key)) return fallback;
  const json& v = o.at(key);
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.size() == 7 && s[0] == '#') {
      char* end = nullptr;
      const unsigned long x = std::strtoul(s.c_str() + 1, &end, 16);
      if (*end == '\0') return static_cast<uint32_t>(x);
    }
  }
  return Errf("scenario: \"{}\" of {} must be a colour \"#RRGGBB\"", key, what);
}

#define TRY_ASSIGN(target, expr)                     \
  do {                                               \
    auto vedur_r_ = (expr);                          \
    if (!vedur_r_) return tl::unexpected(vedur_r_.error()); \
    target = std::move(*vedur_r_);                   \
  } while (0)

Result<IconSpec> icon(const json& o, std::string_view what) {
  if (auto s = expect_keys(o, what, {"kind", "size", "color", "seed"}); !s) return tl::unexpected(s.error());
  IconSpec spec;
  std::string kind;
  TRY_ASSIGN(kind, string_field(o, "kind", "alpha", what));
  if (kind == "alpha") spec.kind = IconSpec::Kind::Alpha;
  else if (kind == "opaque") spec.kind = IconSpec::Kind::Opaque;
  else if (kind == "mask") spec.kind = IconSpec::Kind::MaskOnly;
  else return Errf("scenario: unknown icon kind \"{}\" in {}", kind, what);
  TRY_ASSIGN(spec.size, number<int32_t>(o, "size", 32, what));
  if (spec.size < 1 || spec.size > kMaxIconSize) {
    return Errf("scenario: \"size\" of {} must be 1 to {} pixels", what, kMaxIconSize);
  }
  TRY_ASSIGN(spec.color, colour(o, "color", spec.color, what));
  TRY_ASSIGN(spec.seed, number<uint32_t>(o, "seed", 1, what));
  return spec;
}

Result<Picture> picture(const json& o, std::string_view what) {
  if (auto s = expect_keys(o, what, {"kind", "color", "seed"}); !s) return tl::unexpected(s.error());
  Picture p;
  std::string kind;
  TRY_ASSIGN(kind, string_field(o, "kind", "static", what));
  if (kind == "static") p.kind = Picture::Kind::Static;
  else if (kind == "moving") p.kind = Picture::Kind::Moving;
  else if (kind == "none") p.kind = Picture::Kind::None;
  else if (kind == "counter") p.kind = Picture::Kind::Counter;
  else return Errf("scenario: unknown picture kind \"{}\" in {}", kind, what);
  TRY_ASSIGN(p.color, colour(o, "color", p.color, what));
  TRY_ASSIGN(p.seed, number<uint32_t>(o, "seed", 1, what));
  return p;
}

Result<Monitor> parse_monitor(const json& o, size_t index) {
  const std::string what = fmt::format("monitor {}", index);
  if (auto s = expect_keys(o, what, {"handle", "device", "rect", "work", "refreshHz", "bitsPerPixel", "primary"}); !s) {
    return tl::unexpected(s.error());
  }
  Monitor m;
  TRY_ASSIGN(m.handle, number<uint64_t>(o, "handle", 0, what));
  TRY_ASSIGN(m.device, text16(o, "device", what));
  if (m.device.empty()) m.device = core::utf8_to_utf16_lossy(fmt::format("\\\\.\\DISPLAY{}", index + 1));
  TRY_ASSIGN(m.rect, rect(o, "rect", what));
  auto edges_ok = [](const Rect& r) {
    return r.width() >= 0 && r.height() >= 0 && r.width() <= kMaxMonitorEdge &&
           r.height() <= kMaxMonitorEdge;
  };
  if (!edges_ok(m.rect)) {
    return Errf("scenario: \"rect\" of {} must be 0 to {} pixels wide and high", what, kMaxMonitorEdge);
  }
  m.work = m.rect;
  if (o.contains("work")) TRY_ASSIGN(m.work, rect(o, "work", what));
  if (!edges_ok(m.work)) {
    return Errf("scenario: \"work\" of {} must be 0 to {} pixels wide and high", what, kMaxMonitorEdge);
  }
  TRY_ASSIGN(m.refresh_hz, number<uint32_t>(o, "refreshHz", 60, what));
  if (m.refresh_hz > kMaxRefreshHz) {
    return Errf("scenario: \"refreshHz\" of {} must be at most {}", what, kMaxRefreshHz);
  }
  TRY_ASSIGN(m.bits_per_pixel, number<uint32_t>(o, "bitsPerPixel", 32, what));
  if (m.bits_per_pixel < 1 || m.bits_per_pixel > 32) {
    return Errf("scenario: \"bitsPerPixel\" of {} must be 1 to 32", what);
  }
  TRY_ASSIGN(m.primary, boolean(o, "primary", false, what));
  return m;
}

Result<Process> parse_process(const json& o, size_t index) {
  const std::string what = fmt::format("process {}", index);
  if (auto s = expect_keys(o, what, {"pid", "parent", "image", "imageUnits", "exe", "exeUnits", "queryDenied", "threads", "audio", "icon"}); !s) {
    return tl::unexpected(s.error());
  }
  Process p;
  TRY_ASSIGN(p.pid, number<uint32_t>(o, "pid", 0, what));
  TRY_ASSIGN(p.parent_pid, number<uint32_t>(o, "parent", 0, what));
  TRY_ASSIGN(p.image_path, text16(o, "image", what));
  TRY_ASSIGN(p.exe_file, text16(o, "exe", what));
  TRY_ASSIGN(p.query_denied, boolean(o, "queryDenied", false, what));
  TRY_ASSIGN(p.threads, number<uint32_t>(o, "threads", 1, what));
  if (o.contains("audio") && !o.at("audio").is_null()) {
    const json& a = o.at("audio");
    const std::string awhat = what + " audio";
    if (auto s = expect_keys(a, awhat, {"toneHz", "level"}); !s) return tl::unexpected(s.error());
    AudioTone tone;
    TRY_ASSIGN(tone.frequency_hz, number<double>(a, "toneHz", 440.0, awhat));
    TRY_ASSIGN(tone.level, number<double>(a, "level", 0.25, awhat));
    if (!(tone.frequency_hz > 0) || !(tone.level >= 0 && tone.level <= 1)) {
      return Errf("scenario: {} needs toneHz > 0 and a level in 0..1", awhat);
    }
    p.audio = tone;
  }
  if (o.contains("icon") && !o.at("icon").is_null()) TRY_ASSIGN(p.file_icon, icon(o.at("icon"), what + " icon"));
  return p;
}

Result<Window> parse_window(const json& o, size_t index, uint64_t& owner_handle, std::string& owner_key) {
  const std::string what = fmt::format("window {}", index);
  if (auto s = expect_keys(o, what, {"key", "handle", "pid", "tid", "class", "classUnits", "title", "titleUnits", "style", "exStyle", "owner", "visible", "minimized", "cloaked", "rect", "picture", "classIcon", "classIconSmall"}); !s) {
    return tl::unexpected(s.error());
  }
  Window w;
  TRY_ASSIGN(w.key, string_field(o, "key", "", what));
  TRY_ASSIGN(w.handle, number<uint64_t>(o, "handle", 0, what));
  TRY_ASSIGN(w.pid, number<uint32_t>(o, "pid", 0, what));
  TRY_ASSIGN(w.tid, number<uint32_t>(o, "tid", 0, what));
  TRY_ASSIGN(w.class_name, text16(o, "class", what));
  TRY_ASSIGN(w.title, text16(o, "title", what));
  TRY_ASSIGN(w.style, number<uint32_t>(o, "style", 0, what));
  TRY_ASSIGN(w.ex_style, number<uint32_t>(o, "exStyle", 0, what));
  owner_handle = 0;
  owner_key.clear();
  if (o.contains("owner")) {
    const json& v = o.at("owner");
    if (v.is_string()) owner_key = v.get<std::string>();
    else TRY_ASSIGN(owner_handle, number<uint64_t>(o, "owner", 0, what));
  }
  TRY_ASSIGN(w.visible, boolean(o, "visible", true, what));
  TRY_ASSIGN(w.minimized, boolean(o, "minimized", false, what));
  TRY_ASSIGN(w.cloaked, boolean(o, "cloaked", false, what));
  TRY_ASSIGN(w.rect, rect(o, "rect", what));
  if (o.contains("picture")) TRY_ASSIGN(w.picture, picture(o.at("picture"), what + " picture"));
  if (o.contains("classIcon")) TRY_ASSIGN(w.class_icon, icon(o.at("classIcon"), what + " classIcon"));
  if (o.contains("classIconSmall")) {
    TRY_ASSIGN(w.class_icon_small, icon(o.at("classIconSmall"), what + " classIconSmall"));
  }
  return w;
}

// "a.b.c.d": four 16-bit parts, packed most significant first.
std::optional<uint64_t> four_part_version(const std::string& text) {
  uint64_t out = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  for (int i = 0; i < 4; ++i) {
    uint16_t part = 0;
    auto r = std::from_chars(p, end, part);
    if (r.ec != std::errc()) return std::nullopt;
    out = (out << 16) | part;
    p = r.ptr;
    if (i < 3) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end) return std::nullopt;
  return out;
}

// "major.minor" of an NVENC API version, as (major << 4) | minor.
std::optional<uint64_t> api_version(const std::string& text) {
  uint32_t major = 0, minor = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  auto r = std::from_chars(p, end, major);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != '.') return std::nullopt;
  auto r2 = std::from_chars(r.ptr + 1, end, minor);
  if (r2.ec != std::errc() || r2.ptr != end || minor > 15 || major > 0x0FFFFFFF) return std::nullopt;
  return (uint64_t{major} << 4) | minor;
}

// The most temporal layers an AV1 stream can carry (its temporal id has three bits).
inline constexpr uint32_t kMaxTemporalLayers = 8;

// One encoder runtime of the GPU's driver: absent when the key is missing or null; an object
// describes a present runtime unless it says "present": false.
Result<EncoderRuntimeProfile> encoder_runtime(const json& g, const char* key, const char* version_key,
                                              bool four_parts, std::string_view default_version) {
  EncoderRuntimeProfile r;
  if (!g.contains(key) || g.at(key).is_null()) return r;
  const json& o = g.at(key);
  const std::string what = fmt::format("gpu {}", key);
  if (auto k = expect_keys(o, what, {"present", version_key, "codecs", "tenBit", "temporalLayers",
                                     "reportedTemporalLayers", "referenceInvalidation", "maxSessions"});
      !k) {
    return tl::unexpected(k.error());
  }
  // Only the NVENC-shaped runtime answers a layer count of its own.
  const bool reports_layers = std::string_view(key) == "nvenc";
  if (!reports_layers && o.contains("reportedTemporalLayers")) {
    return Errf("scenario: unknown key \"reportedTemporalLayers\" in {}", what);
  }
  TRY_ASSIGN(r.present, boolean(o, "present", true, what));
  std::string version;
  TRY_ASSIGN(version, string_field(o, version_key, std::string(default_version), what));
  const auto packed = four_parts ? four_part_version(version) : api_version(version);
  if (!packed) {
    return Errf("scenario: \"{}\" of {} must be a version \"{}\"", version_key, what,
                four_parts ? "a.b.c.d" : "major.minor");
  }
  r.version = *packed;
  if (o.contains("codecs")) {
    const json& c = o.at("codecs");
    if (!c.is_array()) return Errf("scenario: \"codecs\" of {} must be an array", what);
    r.av1 = r.h264 = false;
    for (const auto& v : c) {
      const std::string name = v.is_string() ? v.get<std::string>() : std::string();
      bool* slot = name == "av1" ? &r.av1 : name == "h264" ? &r.h264 : nullptr;
      if (!slot) return Errf("scenario: \"codecs\" of {} may hold only \"av1\" and \"h264\"", what);
      if (*slot) return Errf("scenario: \"codecs\" of {} names \"{}\" twice", what, name);
      *slot = true;
    }
  }
  TRY_ASSIGN(r.ten_bit, boolean(o, "tenBit", r.ten_bit, what));
  TRY_ASSIGN(r.temporal_layers, number<uint32_t>(o, "temporalLayers", r.temporal_layers, what));
  if (r.temporal_layers < 1 || r.temporal_layers > kMaxTemporalLayers) {
    return Errf("scenario: \"temporalLayers\" of {} must be 1 to {}", what, kMaxTemporalLayers);
  }
  if (reports_layers && o.contains("reportedTemporalLayers")) {
    TRY_ASSIGN(r.reported_temporal_layers, number<uint32_t>(o, "reportedTemporalLayers", 0, what));
    if (r.reported_temporal_layers < 1 || r.reported_temporal_layers > kMaxTemporalLayers) {
      return Errf("scenario: \"reportedTemporalLayers\" of {} must be 1 to {}", what, kMaxTemporalLayers);
    }
  }
  TRY_ASSIGN(r.reference_invalidation, boolean(o, "referenceInvalidation", r.reference_invalidation, what));
  TRY_ASSIGN(r.max_sessions, number<uint32_t>(o, "maxSessions", r.max_sessions, what));
  return r;
}

Result<MfEncoderProfile> mf_encoder(const json& o, size_t index) {
  const std::string what = fmt::format("gpu mfEncoders {}", index);
  if (auto k = expect_keys(o, what, {"name", "codec", "vendorId", "async"}); !k) return tl::unexpected(k.error());
  MfEncoderProfile m;
  TRY_ASSIGN(m.name, string_field(o, "name", "", what));
  if (!o.contains("codec")) return Errf("scenario: {} needs a \"codec\"", what);
  std::string codec;
  TRY_ASSIGN(codec, string_field(o, "codec", "", what));
  if (codec == "av1") m.codec = MfEncoderProfile::Codec::Av1;
  else if (codec == "h264") m.codec = MfEncoderProfile::Codec::H264;
  else return Errf("scenario: \"codec\" of {} must be \"av1\" or \"h264\"", what);
  TRY_ASSIGN(m.vendor_id, number<uint32_t>(o, "vendorId", 0, what));
  TRY_ASSIGN(m.async, boolean(o, "async", true, what));
  return m;
}

Result<GpuAdapter> parse_gpu(const json& g) {
  if (auto k = expect_keys(g, "gpu", {"description", "vendorId", "deviceId", "dedicatedVideoMemory",
                                      "umdVersion", "hardware", "video", "p010Output",
                                      "maxFeatureLevel", "nvenc", "amf", "mfEncoders"});
      !k) {
    return tl::unexpected(k.error());
  }
  GpuAdapter a;
  TRY_ASSIGN(a.description, string_field(g, "description", a.description, "gpu"));
  TRY_ASSIGN(a.vendor_id, number<uint32_t>(g, "vendorId", a.vendor_id, "gpu"));
  TRY_ASSIGN(a.device_id, number<uint32_t>(g, "deviceId", a.device_id, "gpu"));
  TRY_ASSIGN(a.dedicated_video_memory, number<uint64_t>(g, "dedicatedVideoMemory", a.dedicated_video_memory, "gpu"));
  if (g.contains("umdVersion")) {
    const json& v = g.at("umdVersion");
    if (v.is_null()) {
      a.driver_version = std::nullopt;
    } else {
      a.driver_version = v.is_string() ? four_part_version(v.get<std::string>()) : std::nullopt;
      if (!a.driver_version) return Err("scenario: \"umdVersion\" of gpu must be a version \"a.b.c.d\" or null");
    }
  }
  // The keys the GPU stand-in reads for itself are checked here, so a typed mistake is an
  // error at loading rather than a silent default.
  for (const char* flag : {"hardware", "video", "p010Output"}) {
    if (auto b = boolean(g, flag, true, "gpu"); !b) return tl::unexpected(b.error());
  }
  if (auto level = number<uint32_t>(g, "maxFeatureLevel", 0, "gpu"); !level) return tl::unexpected(level.error());
  TRY_ASSIGN(a.nvenc, encoder_runtime(g, "nvenc", "apiVersion", false, "13.0"));
  TRY_ASSIGN(a.amf, encoder_runtime(g, "amf", "runtimeVersion", true, "1.4.36.0"));
  if (g.contains("mfEncoders")) {
    const json& list = g.at("mfEncoders");
    if (!list.is_array()) return Err("scenario: \"mfEncoders\" of gpu must be an array");
    for (size_t i = 0; i < list.size(); ++i) {
      MfEncoderProfile m;
      TRY_ASSIGN(m, mf_encoder(list[i], i));
      a.mf_encoders.push_back(std::move(m));
    }
  }
  return a;
}

// A drive-rooted Windows path: a letter, a colon, then nothing or a separator.
bool drive_rooted(const std::string& path) {
  const auto letter = static_cast<unsigned char>(path.empty() ? 0 : path[0]);
  return path.size() >= 2 && std::isalpha(letter) && path[1] == ':' &&
         (path.size() == 2 || path[2] == '\\' || path[2] == '/');
}

// "environment": names to texts, or to arrays of UTF-16 code units (which may hold unpaired
// surrogates, as a real environment block may).
Result<std::vector<EnvironmentVariable>> parse_environment(const json& e) {
  if (!e.is_object()) return Err("scenario: \"environment\" must be an object");
  std::vector<EnvironmentVariable> out;
  std::set<std::string> seen;
  for (const auto& [name, value] : e.items()) {
    const std::string what = fmt::format("environment variable \"{}\"", name);
    if (name.empty() || name.find('=') != std::string::npos) {
      return Errf("scenario: {} is not a valid name", what);
    }
    if (!seen.insert(core::ascii_lower(name)).second) {
      return Errf("scenario: {} appears twice (names ignore case)", what);
    }
    EnvironmentVariable v;
    v.name = core::utf8_to_utf16_lossy(name);
    if (value.is_string()) {
      v.value = core::utf8_to_utf16_lossy(value.get<std::string>());
    } else if (value.is_array()) {
      for (const auto& u : value) {
        if (!u.is_number_unsigned() || u.get<uint64_t>() > 0xFFFF) {
          return Errf("scenario: {} must be a text or an array of UTF-16 code units", what);
        }
        v.value.push_back(static_cast<char16_t>(u.get<uint64_t>()));
      }
    } else {
      return Errf("scenario: {} must be a text or an array of UTF-16 code units", what);
    }
    out.push_back(std::move(v));
  }
  return out;
}

// "drives": drive-rooted Windows paths to absolute real paths.
Result<std::vector<DriveMapping>> parse_drives(const json& d) {
  if (!d.is_object()) return Err("scenario: \"drives\" must be an object");
  std::vector<DriveMapping> out;
  for (const auto& [path, real] : d.items()) {
    if (!drive_rooted(path)) {
      return Errf("scenario: drive path \"{}\" must start with a drive letter and a colon", path);
    }
    if (!real.is_string() || real.get<std::string>().empty() || real.get<std::string>()[0] != '/') {
      return Errf("scenario: drive path \"{}\" must map onto an absolute path", path);
    }
    out.push_back({core::utf8_to_utf16_lossy(path), real.get<std::string>()});
  }
  return out;
}

// One registry value: a text (REG_SZ, stored with its NUL), or an object with "type" (a name
// or a number) and at most one of "text" (stored with a NUL), "units" (UTF-16 code units as
// stored, no NUL added), "bytes" (as stored) or "value" (a number, little-endian: 4 bytes for
// a dword, 8 for a qword).
Result<RegistryValue> parse_registry_value(const json& v, const std::string& what) {
  RegistryValue out;
  auto put_units = [&](const std::u16string& units) {
    for (char16_t u : units) {
      out.data.push_back(static_cast<uint8_t>(u & 0xFF));
      out.data.push_back(static_cast<uint8_t>(u >> 8));
    }
  };
  if (v.is_string()) {
    out.type = 1;
    put_units(core::utf8_to_utf16_lossy(v.get<std::string>()) + u'\0');
    return out;
  }
  const std::string bad = fmt::format("scenario: registry value {} must be a text or an object with "
                                      "\"type\" and one of \"text\", \"units\", \"bytes\", \"value\"", what);
  if (!v.is_object()) return Err(bad);
  static const std::pair<const char*, uint32_t> kTypes[] = {
      {"none", 0}, {"sz", 1}, {"expand_sz", 2}, {"binary", 3}, {"dword", 4}, {"multi_sz", 7}, {"qword", 11}};
  if (!v.contains("type")) return Err(bad);
  const json& t = v.at("type");
  if (t.is_number_unsigned() && t.get<uint64_t>() <= 0xFFFFFFFF) {
    out.type = static_cast<uint32_t>(t.get<uint64_t>());
  } else if (t.is_string()) {
    bool known = false;
    for (const auto& [name, code] : kTypes) {
      if (t.get<std::string>() == name) {
        out.type = code;
        known = true;
      }
    }
    if (!known) return Err(bad);
  } else {
    return Err(bad);
  }
  int given = 0;
  for (const auto& [key, data] : v.items()) {
    if (key == "type") continue;
    ++given;
    if (key == "text" && data.is_string()) {
      put_units(core::utf8_to_utf16_lossy(data.get<std::string>()) + u'\0');
    } else if (key == "units" && data.is_array()) {
      std::u16string units;
      for (const auto& u : data) {
        if (!u.is_number_unsigned() || u.get<uint64_t>() > 0xFFFF) return Err(bad);
        units.push_back(static_cast<char16_t>(u.get<uint64_t>()));
      }
      put_units(units);
    } else if (key == "bytes" && data.is_array()) {
      for (const auto& b : data) {
        if (!b.is_number_unsigned() || b.get<uint64_t>() > 0xFF) return Err(bad);
        out.data.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
      }
    } else if (key == "value" && data.is_number_unsigned() && (out.type == 4 || out.type == 11)) {
      const uint64_t x = data.get<uint64_t>();
      const int width = out.type == 4 ? 4 : 8;
      if (width == 4 && x > 0xFFFFFFFF) return Err(bad);
      for (int i = 0; i < width; ++i) out.data.push_back(static_cast<uint8_t>(x >> (8 * i)));
    } else {
      return Err(bad);
    }
  }
  if (given > 1) return Err(bad);
  return out;
}

// "registry": full key paths (under HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE) to objects of
// value names and values.
Result<std::vector<RegistryKey>> parse_registry(const json& r) {
  if (!r.is_object()) return Err("scenario: \"registry\" must be an object");
  std::vector<RegistryKey> out;
  std::set<std::string> seen_keys;
  for (const auto& [path, values] : r.items()) {
    const std::string upper_root = core::ascii_lower(path.substr(0, path.find('\\')));
    if (upper_root != "hkey_current_user" && upper_root != "hkey_local_machine") {
      return Errf("scenario: registry key \"{}\" must start with HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE", path);
    }
    if (!seen_keys.insert(core::ascii_lower(path)).second) {
      return Errf("scenario: registry key \"{}\" appears twice (names ignore case)", path);
    }
    if (!values.is_object()) return Errf("scenario: registry key \"{}\" must be an object of values", path);
    RegistryKey key{core::utf8_to_utf16_lossy(path), {}};
    std::set<std::string> seen_names;
    for (const auto& [name, value] : values.items()) {
      const std::string what = fmt::format("\"{}\" of \"{}\"", name, path);
      if (!seen_names.insert(core::ascii_lower(name)).second) {
        return Errf("scenario: registry value {} appears twice (names ignore case)", what);
      }
      RegistryValue v;
      TRY_ASSIGN(v, parse_registry_value(value, what));
      v.name = core::utf8_to_utf16_lossy(name);
      key.values.push_back(std::move(v));
    }
    out.push_back(std::move(key));
  }
  return out;
}

}  // namespace

Result<Desktop> parse_scenario(const json& s) {
  if (!s.is_object()) return Err("scenario: expected an object");
  Desktop d;
  for (const auto& [key, value] : s.items()) {
    if (key == "monitors" || key == "processes" || key == "windows" || key == "selfPid" ||
        key == "webviewBrowserPid" || key == "environment" || key == "drives" ||
        key == "registry") {
      continue;
    }
    // Every other section belongs to the stand-in that reads it.
    d.sections[key] = value.dump();
  }
  TRY_ASSIGN(d.self_pid, number<uint32_t>(s, "selfPid", 0, "the scenario"));
  TRY_ASSIGN(d.webview_browser_pid, number<uint32_t>(s, "webviewBrowserPid", 0, "the scenario"));
  auto list = [&](const char* key) -> Result<json> {
    if (!s.contains(key)) return json::array();
    if (!s.at(key).is_array()) return Errf("scenario: \"{}\" must be an array", key);
    return s.at(key);
  };
  json monitors, processes, windows;
  TRY_ASSIGN(monitors, list("monitors"));
  TRY_ASSIGN(processes, list("processes"));
  TRY_ASSIGN(windows, list("windows"));
  for (size_t i = 0; i < monitors.size(); ++i) {
    Monitor m;
    TRY_ASSIGN(m, parse_monitor(monitors[i], i));
    d.monitors.push_back(std::move(m));
  }
  std::set<uint32_t> pids;
  for (size_t i = 0; i < processes.size(); ++i) {
    Process p;
    TRY_ASSIGN(p, parse_process(processes[i], i));
    if (p.pid != 0 && !pids.insert(p.pid).second) return Errf("scenario: process id {} appears twice", p.pid);
    d.processes.push_back(std::move(p));
  }
  std::set<uint64_t> handles;
  for (const auto& m : d.monitors) {
    if (m.handle != 0 && !handles.insert(m.handle).second) return Errf("scenario: handle {} appears twice", m.handle);
  }
  std::vector<std::pair<uint64_t, std::string>> owners;
  for (size_t i = 0; i < windows.size(); ++i) {
    uint64_t owner_handle = 0;
    std::string owner_key;
    Window w;
    TRY_ASSIGN(w, parse_window(windows[i], i, owner_handle, owner_key));
    if (w.handle != 0 && !handles.insert(w.handle).second) return Errf("scenario: handle {} appears twice", w.handle);
    owners.emplace_back(owner_handle, owner_key);
    d.windows.push_back(std::move(w));
  }
  // Owners may be named by key; those windows need handles now.
  World assign;
  {
    Desktop shell;
    shell.monitors = d.monitors;
    shell.windows = d.windows;
    assign.load(std::move(shell));
    auto assigned = assign.snapshot();
    d.monitors = std::move(assigned.monitors);
    d.windows = std::move(assigned.windows);
  }
  for (size_t i = 0; i < d.windows.size(); ++i) {
    const auto& [owner_handle, owner_key] = owners[i];
    if (!owner_key.empty()) {
      auto it = std::find_if(d.windows.begin(), d.windows.end(), [&](const Window& w) { return w.key == owner_key; });
      if (it == d.windows.end()) return Errf("scenario: window {} names an unknown owner \"{}\"", i, owner_key);
      d.windows[i].owner = it->handle;
    } else {
      d.windows[i].owner = owner_handle;
    }
  }
  if (s.contains("gpu")) TRY_ASSIGN(d.gpu, parse_gpu(s.at("gpu")));
  if (s.contains("environment")) TRY_ASSIGN(d.environment, parse_environment(s.at("environment")));
  if (s.contains("drives")) TRY_ASSIGN(d.drives, parse_drives(s.at("drives")));
  if (s.contains("registry")) TRY_ASSIGN(d.registry, parse_registry(s.at("registry")));
  if (s.contains("capture")) {
    const json& c = s.at("capture");
    if (!c.is_object()) return Err("scenario: \"capture\" must be an object");
    for (const auto& [key, value] : c.items()) {
      if (!value.is_boolean()) return Errf("scenario: \"{}\" of capture must be true or false", key);
    }
  }
  return d;
}

Result<Desktop> parse_scenario_text(std::string_view text) {
  auto parsed = parse_json_input(text, "scenario");
  if (!parsed) return tl::unexpected(parsed.error());
  return parse_scenario(*parsed);
}

namespace {

// The whole text of the regular file at `path`, at most kMaxScenarioBytes. Opened without
// waiting (a FIFO without a writer answers at once) and refused unless it is a regular file,
// so neither a FIFO nor a device such as /dev/zero is ever read from.
Result<std::string> read_scenario_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Errf("scenario: cannot read {}: {}", path, std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errf("scenario: cannot read {}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Errf("scenario: cannot read {}: not a regular file", path);
  const auto too_large = [&path] {
    return Errf("scenario: cannot read {}: larger than {} bytes", path, kMaxScenarioBytes);
  };
  if (static_cast<uint64_t>(st.st_size) > kMaxScenarioBytes) return too_large();
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errf("scenario: cannot read {}: {}", path, std::strerror(errno));
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (static_cast<size_t>(n) > kMaxScenarioBytes - text.size()) return too_large();
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

Result<Desktop> read_scenario_file(const std::string& path) {
  auto text = read_scenario_bytes(path);
  if (!text) return tl::unexpected(text.error());
  auto d = parse_scenario_text(*text);
  if (!d) return Errf("{} ({})", d.error(), path);
  return d;
}

std::string default_scenario_text() {
  std::string text(kDefaultScenario);
  const std::string_view placeholder = "@MACHINE@";
#ifndef VEDUR_SIM_MACHINE_DIR
#error "the build names the built-in desktop's disk (cmake/sim_machine.cmake)"
#endif
  const std::string machine = VEDUR_SIM_MACHINE_DIR;
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + machine.size())) {
    text.replace(at, placeholder.size(), machine);
  }
  return text;
}

Desktop default_desktop() {
  auto d = parse_scenario_text(default_scenario_text());
  // The built-in text is part of the program; a failure here is a programming error that the
  // scenario tests catch.
  return d ? std::move(*d) : Desktop{};
}

std::optional<std::string> scenario_argument(int argc, char** argv) {
  const std::string_view flag = "--scenario";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i] ? argv[i] : "";
    if (a == flag && i + 1 < argc) return std::string(argv[i + 1]);
    if (a.size() > flag.size() + 1 && a.substr(0, flag.size()) == flag && a[flag.size()] == '=') {
      return std::string(a.substr(flag.size() + 1));
    }
  }
  return std::nullopt;
}

Result<std::string> load_global_world(std::optional<std::string> path) {
  if (!path) {
    if (const char* env = std::getenv("VEDUR_SCENARIO"); env && *env) path = std::string(env);
  }
  if (!path) {
    World::global().load(default_desktop());
    return std::string("built-in");
  }
  auto d = read_scenario_file(*path);
  if (!d) {
    World::global().load(default_desktop());
    return tl::unexpected(d.error());
  }
  World::global().load(std::move(*d));
  return *path;
}

}  // namespace vedur::os::sim
