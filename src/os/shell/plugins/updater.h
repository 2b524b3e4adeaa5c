#pragma once
// The updater facility: asks the configured endpoint whether a newer release exists, downloads
// its package over HTTPS, checks the package's minisign signature against the configured public
// key and runs the verified package as the installer in quiet mode.
//
// Endpoint: the configured address with "{{current_version}}", "{{target}}", "{{arch}}" and
// "{{bundle_type}}" replaced, each first in its percent-encoded form ("%7B%7B...%7D%7D") and
// then in plain form. Answers: 204 = no update; a status outside 2xx logs "update endpoint did
// not respond with a successful status code" and that endpoint yields no release; any other
// success carries a JSON release record {version, notes, pub_date, platforms, url, signature}
// whose download address and signature come from the running platform's entry of "platforms"
// (key "{target}-{arch}", "windows-x86_64" here) or else from the top level. A release is an
// update only when its version is newer than the running one by the host's version order.
//
// Install (our installer stand-in): the verified bytes are written, exclusively created, to a
// fresh private folder (0700) and exactly that file is started with the install mode's flag
// ("--quiet"). A package that fails verification is never written.
//
// Page commands (run off the event loop; answers are JSON; failures reject with their text):
//   "plugin:updater|check" {target?, headers?, timeout?}
//        -> null (no update) or {rid, currentVersion, version, date, body, rawJson}
//   "plugin:updater|download" {rid, onEvent, headers?, timeout?} -> null (package kept, verified)
//   "plugin:updater|install" {rid} -> null, then the application exits through its event loop
//   "plugin:updater|download_and_install" {rid, onEvent, headers?, timeout?} -> as both
// onEvent is a channel ("__CHANNEL__:{id}") that receives {"event": "Started", "data":
// {"contentLength": n|null}}, {"event": "Progress", "data": {"chunkLength": n}} and
// {"event": "Finished"}. A page-given target must match [A-Za-z0-9_-]+; page-given header names
// must be HTTP tokens and their values hold no CR, LF or NUL.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "os/shell/app.h"
#include "os/shell/plugins/core_modules.h"

namespace vedur::os::shell::plugins {

inline constexpr const char* kUpdateStatusError =
    "update endpoint did not respond with a successful status code";
inline constexpr const char* kUpdateUrlMissing = "the `url` field was not set on the updater response";
inline constexpr const char* kUpdateSignatureMissing =
    "the `signature` field was not set on the updater response";

// The updater's entry of the plugin settings.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the minisign public-key file
  std::string install_mode = "quiet";

  static Result<UpdaterSettings> from_json(const nlohmann::json& entry);
};

// Whether the release version `candidate` is newer than the running version `running`; an
// error when either is not a version. Given by the program, which owns the version order.
using VersionIsNewer =
    std::function<Result<bool>(std::string_view candidate, std::string_view running)>;

// Everything an update check, download and install runs with.
struct UpdaterConfig {
  UpdaterSettings settings;
  std::string current_version;
  VersionIsNewer is_newer;
  std::string target = "windows";
  std::string arch = "x86_64";
  std::string bundle_type = kBundleType;
  // CA file to trust instead of the system's store (tests); empty: the system's store.
  std::string ca_file;
  // Where the private install folders are made.
  std::string install_root;
  uint64_t record_cap = 1024 * 1024;
  uint64_t package_cap = 512ull * 1024 * 1024;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the page may add to a check or download.
struct UpdateRequestOptions {
  std::optional<std::string> target;
  HeaderList headers;
  std::optional<std::chrono::milliseconds> timeout;
};

// Reads {target?, headers?, timeout?} from a page's arguments, refusing hostile values.
Result<UpdateRequestOptions> update_options_from_json(const nlohmann::json& args);
// [A-Za-z0-9_-]+
Status check_update_target(std::string_view target);
// A header name that is an HTTP token, a value with no CR, LF or NUL.
Status check_update_header(std::string_view name, std::string_view value);

// The endpoint address with its placeholders filled.
std::string render_update_endpoint(std::string_view endpoint, std::string_view version,
                                   std::string_view target, std::string_view arch,
                                   std::string_view bundle_type);

struct UpdateRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
  nlohmann::json raw;
  HeaderList headers;     // the check's headers, sent again with the download
};

// Reads a release record; `platform` is the key of the running platform in "platforms".
Result<UpdateRelease> parse_update_record(const nlohmann::json& record, std::string_view platform);

// One piece of a download's progress; `started` before the first (with the length if known).
struct UpdateProgress {
  enum class Kind { Started, Progress, Finished } kind;
  uint64_t chunk = 0;
  std::optional<uint64_t> content_length;
};
using UpdateProgressFn = std::function<void(const UpdateProgress&)>;

class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}
  const UpdaterConfig& config() const { return config_; }

  // The release to install, or none when the endpoint has no update or the release is not
  // newer than the running version.
  Result<std::optional<UpdateRelease>> check(const UpdateRequestOptions& options) const;
  // The release's package, downloaded and verified against the configured key.
  Result<std::vector<uint8_t>> download(const UpdateRelease& release,
                                        const UpdateRequestOptions& options,
                                        const UpdateProgressFn& progress) const;
  // Writes the verified package to a fresh private folder and starts it with the install
  // mode's flag; answers the installer's process id.
  Result<pid_t> install(const std::vector<uint8_t>& package) const;

 private:
  UpdaterConfig config_;
};

// The facility. Its settings are `settings` when given, else the configuration's "updater"
// entry; the running version comes from the configuration and `is_newer` is the program's
// version order. `ca_file` replaces the system's certificate store (tests only).
class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(VersionIsNewer is_newer, nlohmann::json settings = nullptr,
                         std::string ca_file = {})
      : is_newer_(std::move(is_newer)), settings_(std::move(settings)), ca_file_(std::move(ca_file)) {}
  std::string_view name() const override { return "updater"; }
  Result<std::optional<int>> setup(AppCore& app) override;
  // Request headers of at most 8 KiB each (a token among them); the rest as every facility's.
  std::span<const ArgBound> arg_bounds(std::string_view command) const override;
  bool command(std::string_view command, CommandRequest& request) override;

 private:
  struct Pending {
    UpdateRelease release;
    std::optional<std::vector<uint8_t>> package;  // verified
  };
  struct State {
    std::mutex mutex;
    std::shared_ptr<const Updater> updater;
    uint64_t next_rid = 1;
    std::map<uint64_t, std::shared_ptr<Pending>> pending;
  };

  VersionIsNewer is_newer_;
  nlohmann::json settings_;
  std::string ca_file_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vedur::os::shell::plugins
