#include "os/shell/plugins/updater.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "os/net/http.h"
#include "os/shell/plugins/minisign.h"

extern char** environ;

namespace vedur::os::shell::plugins {

namespace {

constexpr const char* kUpdaterLogTarget = "vedur::updater";
constexpr const char* kPackageName = "vedur-setup";
// Progress is reported in pieces of at least this many bytes (and once more at the end).
constexpr uint64_t kProgressStep = 256 * 1024;
constexpr int64_t kMaxTimeoutMs = 60 * 60 * 1000;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The headers of a request: `defaults` unless a given header of the same name replaces it.
HeaderList merged_headers(const HeaderList& defaults, const HeaderList& given) {
  HeaderList out;
  for (const auto& d : defaults) {
    bool replaced = false;
    for (const auto& g : given) replaced = replaced || ascii_iequal(g.first, d.first);
    if (!replaced) out.push_back(d);
  }
  out.insert(out.end(), given.begin(), given.end());
  return out;
}

net::HttpRequest update_request(std::string url, HeaderList headers,
                                const UpdateRequestOptions& options, uint64_t cap,
                                std::string ca_file, std::string fault_call) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  if (options.timeout) {
    request.connect_timeout = *options.timeout;
    request.read_timeout = *options.timeout;
  }
  request.body_cap = cap;
  request.over_cap = net::OverCap::Fail;
  request.ca_file = std::move(ca_file);
  request.fault_call = std::move(fault_call);
  return request;
}

Result<std::optional<std::string>> optional_text(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return Errf("the `{}` field of the updater response is not a text", key);
  return std::optional<std::string>(it->get<std::string>());
}

const char* install_flag(std::string_view mode) {
  if (mode == "quiet") return "--quiet";
  if (mode == "passive") return "--passive";
  return nullptr;  // basicUi: the installer's own window, no flag
}

void remove_package(int dir_fd, const std::string& dir) {
  ::unlinkat(dir_fd, kPackageName, 0);
  ::close(dir_fd);
  ::rmdir(dir.c_str());
}

}  // namespace

Result<UpdaterSettings> UpdaterSettings::from_json(const nlohmann::json& entry) {
  if (!entry.is_object()) return Err("updater settings: expected an object");
  UpdaterSettings s;
  auto endpoints = entry.find("endpoints");
  if (endpoints == entry.end() || !endpoints->is_array() || endpoints->empty()) {
    return Err("updater settings: \"endpoints\" must be a non-empty list of addresses");
  }
  for (const auto& e : *endpoints) {
    if (!e.is_string() || !e.get<std::string>().starts_with("https://")) {
      return Errf("updater settings: every endpoint must be an https address, not {}", e.dump());
    }
    s.endpoints.push_back(e.get<std::string>());
  }
  auto pubkey = entry.find("pubkey");
  if (pubkey == entry.end() || !pubkey->is_string()) {
    return Err("updater settings: \"pubkey\" must be the base64 text of a minisign public key");
  }
  s.pubkey = pubkey->get<std::string>();
  if (auto key = parse_minisign_key_base64(s.pubkey); !key) {
    return Errf("updater settings: {}", key.error());
  }
  if (auto windows = entry.find("windows"); windows != entry.end()) {
    auto mode = windows->is_object() ? windows->find("installMode") : windows->end();
    if (mode != windows->end()) {
      if (!mode->is_string() || (*mode != "quiet" && *mode != "passive" && *mode != "basicUi")) {
        return Errf("updater settings: unknown install mode {}", mode->dump());
      }
      s.install_mode = mode->get<std::string>();
    }
  }
  return s;
}

Status check_update_target(std::string_view target) {
  bool ok = !target.empty();
  for (char c : target) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-');
  }
  if (!ok) {
    return Errf("invalid update target {}: only letters, digits, '_' and '-' are allowed",
                dump_json(nlohmann::json(core::echo_start(target))));
  }
  return Ok();
}

Status check_update_header(std::string_view name, std::string_view value) {
  bool token = !name.empty();
  for (char c : name) token = token && is_token_char(c);
  if (!token) {
    return Errf("invalid header name {}", dump_json(nlohmann::json(core::echo_start(name))));
  }
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Errf("invalid value of header {}: it holds a line break or a NUL byte", core::echo_start(name));
  }
  return Ok();
}

Result<UpdateRequestOptions> update_options_from_json(const nlohmann::json& args) {
  UpdateRequestOptions options;
  if (args.is_null()) return options;
  if (!args.is_object()) return Err("expected an object of arguments");
  if (auto t = args.find("target"); t != args.end() && !t->is_null()) {
    if (!t->is_string()) return Err("invalid update target: expected a text");
    if (auto ok = check_update_target(t->get<std::string>()); !ok) {
      return tl::unexpected(ok.error());
    }
    options.target = t->get<std::string>();
  }
  if (auto h = args.find("headers"); h != args.end() && !h->is_null()) {
    auto add = [&](const nlohmann::json& name, const nlohmann::json& value) -> Status {
      if (!name.is_string() || !value.is_string()) return Err("invalid headers: names and values must be texts");
      if (auto ok = check_update_header(name.get<std::string>(), value.get<std::string>()); !ok) return ok;
      options.headers.emplace_back(name.get<std::string>(), value.get<std::string>());
      return Ok();
    };
    if (h->is_object()) {
      for (const auto& [name, value] : h->items()) {
        if (auto ok = add(name, value); !ok) return tl::unexpected(ok.error());
      }
    } else if (h->is_array()) {
      for (const auto& pair : *h) {
        if (!pair.is_array() || pair.size() != 2) return Err("invalid headers: expected [name, value] pairs");
        if (auto ok = add(pair[0], pair[1]); !ok) return tl::unexpected(ok.error());
      }
    } else {
      return Err("invalid headers: expected an object or a list of [name, value] pairs");
    }
  }
  if (auto t = args.find("timeout"); t != args.end() && !t->is_null()) {
    if (!t->is_number_integer() || t->get<int64_t>() <= 0 || t->get<int64_t>() > kMaxTimeoutMs) {
      return Errf("invalid timeout: expected milliseconds from 1 to {}", kMaxTimeoutMs);
    }
    options.timeout = std::chrono::milliseconds(t->get<int64_t>());
  }
  return options;
}

std::string render_update_endpoint(std::string_view endpoint, std::string_view version,
                                   std::string_view target, std::string_view arch,
                                   std::string_view bundle_type) {
  std::string url(endpoint);
  const std::pair<std::string_view, std::string_view> values[] = {
      {"current_version", version}, {"target", target}, {"arch", arch}, {"bundle_type", bundle_type}};
  for (const auto& [name, value] : values) {
    replace_all(url, fmt::format("%7B%7B{}%7D%7D", name), value);
  }
  for (const auto& [name, value] : values) {
    replace_all(url, fmt::format("{{{{{}}}}}", name), value);
  }
  return url;
}

Result<UpdateRelease> parse_update_record(const nlohmann::json& record, std::string_view platform) {
  if (!record.is_object()) return Err("the updater response is not a JSON object");
  UpdateRelease r;
  r.raw = record;
  auto version = record.find("version");
  if (version == record.end() || !version->is_string()) {
    return Err("the `version` field was not set on the updater response");
  }
  r.version = version->get<std::string>();
  auto notes = optional_text(record, "notes");
  if (!notes) return tl::unexpected(notes.error());
  r.notes = *notes;
  auto date = optional_text(record, "pub_date");
  if (!date) return tl::unexpected(date.error());
  r.pub_date = *date;

  const nlohmann::json* source = &record;
  if (auto platforms = record.find("platforms"); platforms != record.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return Err("the `platforms` field of the updater response is not an object");
    if (auto entry = platforms->find(std::string(platform)); entry != platforms->end()) {
      if (!entry->is_object()) {
        return Errf("the `platforms` entry {} of the updater response is not an object", platform);
      }
      source = &*entry;
    }
  }
  auto url = optional_text(*source, "url");
  if (!url) return tl::unexpected(url.error());
  if (!*url) return Err(kUpdateUrlMissing);
  auto signature = optional_text(*source, "signature");
  if (!signature) return tl::unexpected(signature.error());
  if (!*signature) return Err(kUpdateSignatureMissing);
  r.url = std::move(**url);
  r.signature = std::move(**signature);
  return r;
}

Result<std::optional<UpdateRelease>> Updater::check(const UpdateRequestOptions& options) const {
  std::string target = options.target.value_or(config_.target);
  if (auto ok = check_update_target(target); !ok) return tl::unexpected(ok.error());
  for (const auto& [name, value] : options.headers) {
    if (auto ok = check_update_header(name, value); !ok) return tl::unexpected(ok.error());
  }
  std::string platform = fmt::format("{}-{}", target, config_.arch);
  std::string failure = "no update endpoint is configured";
  for (const auto& endpoint : config_.settings.endpoints) {
    std::string url = render_update_endpoint(endpoint, config_.current_version, target,
                                             config_.arch, config_.bundle_type);
    auto response = net::http_get(
        update_request(url, merged_headers({{"Accept", "application/json"}}, options.headers),
                       options, config_.record_cap, config_.ca_file, "updater.check"),
        net::HttpSettings{});
    if (!response && response.error().kind == net::HttpErrorKind::Status) {
      LOG_ERROR(kUpdaterLogTarget, "{}", kUpdateStatusError);
      failure = kUpdateStatusError;
      continue;
    }
    if (!response) {
      failure = fmt::format("update check failed: {}", response.error().text());
      LOG_ERROR(kUpdaterLogTarget, "{}", failure);
      continue;
    }
    if (response->status == 204) return std::optional<UpdateRelease>{};
    if (response->status < 200 || response->status > 299) {
      LOG_ERROR(kUpdaterLogTarget, "{}", kUpdateStatusError);
      failure = kUpdateStatusError;
      continue;
    }
    auto record = nlohmann::json::parse(response->body, nullptr, false);
    if (record.is_discarded()) {
      failure = "the updater response is not valid JSON";
      LOG_ERROR(kUpdaterLogTarget, "{}", failure);
      continue;
    }
    auto release = parse_update_record(record, platform);
    if (!release) return tl::unexpected(release.error());
    if (!config_.is_newer) return Err("no version order is configured");
    auto newer = config_.is_newer(release->version, config_.current_version);
    if (!newer) {
      return Errf("the updater response's version {} is not a semantic version: {}",
                  nlohmann::json(release->version).dump(), newer.error());
    }
    if (!*newer) {
      LOG_INFO(kUpdaterLogTarget, "release {} is not newer than {}", release->version, config_.current_version);
      return std::optional<UpdateRelease>{};
    }
    release->headers = options.headers;
    return std::optional<UpdateRelease>(std::move(*release));
  }
  return Err(failure);
}

Result<std::vector<uint8_t>> Updater::download(const UpdateRelease& release,
                                               const UpdateRequestOptions& options,
                                               const UpdateProgressFn& progress) const {
  auto key = parse_minisign_key_base64(config_.settings.pubkey);
  if (!key) return Errf("the update public key is not usable: {}", key.error());
  auto sig = parse_minisign_signature_base64(release.signature);
  if (!sig) return Errf("the update signature was refused: {}", sig.error());
  if (!release.url.starts_with("https://")) {
    return Errf("the update package address must be an https address: {}", release.url);
  }
  for (const auto& [name, value] : options.headers) {
    if (auto ok = check_update_header(name, value); !ok) return tl::unexpected(ok.error());
  }
  bool started = false;
  uint64_t unreported = 0;
  auto report = [&](UpdateProgress p) {
    if (progress) progress(p);
  };
  auto request = update_request(
      release.url,
      merged_headers(merged_headers({{"Accept", "application/octet-stream"}}, release.headers),
                     options.headers),
      options, config_.package_cap, config_.ca_file, "updater.download");
  request.on_progress = [&](const net::HttpProgress& p) {
    if (!started) {
      started = true;
      report({UpdateProgress::Kind::Started, 0, p.total});
    }
    unreported += p.chunk;
    if (unreported >= kProgressStep) {
      report({UpdateProgress::Kind::Progress, unreported, std::nullopt});
      unreported = 0;
    }
  };
  auto response = net::http_get(request, net::HttpSettings{});
  if (!response) return Errf("the update download failed: {}", response.error().text());
  if (!started) report({UpdateProgress::Kind::Started, 0, response->body.size()});
  if (unreported > 0) report({UpdateProgress::Kind::Progress, unreported, std::nullopt});
  std::vector<uint8_t> package(response->body.begin(), response->body.end());
  response->body.clear();
  if (auto ok = verify_minisign(*key, *sig, package); !ok) {
    return Errf("the update signature was refused: {}", ok.error());
  }
  report({UpdateProgress::Kind::Finished, 0, std::nullopt});
  return package;
}

Result<pid_t> Updater::install(const std::vector<uint8_t>& package) const {
  if (config_.install_root.empty()) return Err("no folder for update packages is known");
  std::error_code ec;
  std::filesystem::create_directories(config_.install_root, ec);
  if (ec) return Errf("cannot create {}: {}", config_.install_root, ec.message());
  std::string dir = config_.install_root + "/update-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    return Errf("cannot create a private folder in {}: {}", config_.install_root, std::strerror(errno));
  }
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) {
    int e = errno;
    ::rmdir(dir.c_str());
    return Errf("cannot open {}: {}", dir, std::strerror(e));
  }
  int fd = ::openat(dir_fd, kPackageName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    remove_package(dir_fd, dir);
    return Errf("cannot create the update package in {}: {}", dir, std::strerror(e));
  }
  size_t done = 0;
  while (done < package.size()) {
    ssize_t n = ::write(fd, package.data() + done, package.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      remove_package(dir_fd, dir);
      return Errf("cannot write the update package: {}", std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::fchmod(fd, 0700) != 0 || ::close(fd) != 0) {
    int e = errno;
    remove_package(dir_fd, dir);
    return Errf("cannot finish the update package: {}", std::strerror(e));
  }
  ::close(dir_fd);

  std::string path = dir + "/" + kPackageName;
  std::vector<char*> argv{path.data()};
  std::string flag;
  if (const char* f = install_flag(config_.settings.install_mode)) {
    flag = f;
    argv.push_back(flag.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    return Errf("cannot start the installer {}: {}", path, std::strerror(rc));
  }
  LOG_INFO(kUpdaterLogTarget, "installer started: {} (pid {})", path, pid);
  return pid;
}

Result<std::optional<int>> UpdaterPlugin::setup(AppCore& app) {
  nlohmann::json entry = settings_;
  if (entry.is_null() && app.context) {
    auto it = app.context->config.plugins.find("updater");
    if (it != app.context->config.plugins.end()) entry = it->second;
  }
  auto settings = UpdaterSettings::from_json(entry);
  if (!settings) return tl::unexpected(settings.error());
  UpdaterConfig config;
  config.settings = std::move(*settings);
  config.current_version = app.context ? app.context->config.version : std::string();
  config.is_newer = is_newer_;
  config.ca_file = ca_file_;
  if (app.paths) {
    if (auto dir = app.paths->app_local_data_dir()) config.install_root = (*dir / "updates").string();
  }
  std::lock_guard lock(state_->mutex);
  state_->updater = std::make_shared<const Updater>(std::move(config));
  return std::optional<int>{};
}

namespace {

// The channel named by a page argument "__CHANNEL__:{id}".
std::optional<IpcChannel> update_channel(const nlohmann::json& args, const CommandRequest& request) {
  auto it = args.find("onEvent");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  auto id = parse_channel_id(it->get<std::string>());
  if (!id) return std::nullopt;
  return IpcChannel(*id, request.channels);
}

UpdateProgressFn channel_progress(std::optional<IpcChannel> channel) {
  if (!channel) return {};
  return [channel = *channel](const UpdateProgress& p) {
    nlohmann::json message;
    switch (p.kind) {
      case UpdateProgress::Kind::Started:
        message = {{"event", "Started"},
                   {"data", {{"contentLength", p.content_length ? nlohmann::json(*p.content_length)
                                                                : nlohmann::json(nullptr)}}}};
        break;
      case UpdateProgress::Kind::Progress:
        message = {{"event", "Progress"}, {"data", {{"chunkLength", p.chunk}}}};
        break;
      case UpdateProgress::Kind::Finished:
        message = {{"event", "Finished"}};
        break;
    }
    (void)channel.send(std::move(message));
  };
}

nlohmann::json release_answer(uint64_t rid, const UpdateRelease& r, std::string_view current) {
  auto optional = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  return {{"rid", rid},
          {"currentVersion", current},
          {"version", r.version},
          {"date", optional(r.pub_date)},
          {"body", optional(r.notes)},
          {"rawJson", r.raw}};
}

}  // namespace

std::span<const ArgBound> UpdaterPlugin::arg_bounds(std::string_view) const {
  static constexpr ArgBound kBounds[] = {{"headers", size_t{8} << 10}};
  return kBounds;
}

bool UpdaterPlugin::command(std::string_view command, CommandRequest& request) {
  const bool check = command == "check", download = command == "download",
             install = command == "install", both = command == "download_and_install";
  if (!check && !download && !install && !both) return false;
  const auto* payload = std::get_if<nlohmann::json>(&request.payload);
  nlohmann::json args = payload ? *payload : nlohmann::json(nullptr);
  auto reject = [&request](const std::string& text) { request.responder.reject(nlohmann::json(text)); };

  std::shared_ptr<const Updater> updater;
  {
    std::lock_guard lock(state_->mutex);
    updater = state_->updater;
  }
  if (!updater) {
    reject("the updater is not set up");
    return true;
  }
  auto options = update_options_from_json(args);
  if (!options) {
    reject(options.error());
    return true;
  }
  std::shared_ptr<Pending> pending;
  uint64_t rid = 0;
  if (!check) {
    auto r = args.is_object() ? args.find("rid") : args.end();
    if (!args.is_object() || r == args.end() || !r->is_number_integer() || r->get<int64_t>() < 0) {
      reject("missing or invalid update id `rid`");
      return true;
    }
    rid = r->get<uint64_t>();
    std::lock_guard lock(state_->mutex);
    auto it = state_->pending.find(rid);
    if (it == state_->pending.end()) {
      reject(fmt::format("no update with id {} was found by a check", rid));
      return true;
    }
    pending = it->second;
  }
  UpdateProgressFn progress = channel_progress(update_channel(args, request));

  auto work = [state = state_, updater, options = std::move(*options), pending, rid,
               progress = std::move(progress), responder = request.responder, app = request.app,
               check, download, install, both]() mutable {
    auto fail = [&responder](const std::string& text) { responder.reject(nlohmann::json(text)); };
    if (check) {
      auto found = updater->check(options);
      if (!found) return fail(found.error());
      if (!*found) return responder.resolve_json("null");
      std::lock_guard lock(state->mutex);
      uint64_t id = state->next_rid++;
      auto answer = release_answer(id, **found, updater->config().current_version);
      state->pending[id] = std::make_shared<Pending>(Pending{std::move(**found), std::nullopt});
      return responder.resolve_json(dump_json(answer));
    }
    std::optional<std::vector<uint8_t>> package;
    if (download || both) {
      auto got = updater->download(pending->release, options, progress);
      if (!got) return fail(got.error());
      package = std::move(*got);
    }
    if (download) {
      std::lock_guard lock(state->mutex);
      pending->package = std::move(package);
      return responder.resolve_json("null");
    }
    if (install) {
      std::lock_guard lock(state->mutex);
      package = std::move(pending->package);
      pending->package.reset();
    }
    if (!package) return fail("the update was not downloaded and verified");
    // The installer starts only while the call's answer is its own: the program's exit answers
    // the calls still running at its point that they did not run.
    if (!responder.claim()) return;
    auto started = updater->install(*package);
    if (!started) return fail(started.error());
    {
      std::lock_guard lock(state->mutex);
      state->pending.erase(rid);
    }
    responder.resolve_json("null");
    app.exit(0);
  };
  // A task that could not be queued (or threw) is answered here; the responder ignores a second
  // answer. It is a call of its caller: one the exit overtakes before it runs never runs.
  auto responder = request.responder;
  auto refused = [responder](const std::string& why) mutable { responder.reject(nlohmann::json(why)); };
  auto dropped = [responder]() mutable {
    responder.reject(nlohmann::json("the update task failed: the async runtime shut down before it ran"));
  };
  Status queued = core::Runtime::global().queue_call(
      core::Runtime::PoolKind::Blocking,
      [work = std::move(work), responder]() mutable {
        const core::ThreadActivity doing("the updater's task");
        try {
          work();
        } catch (const std::exception& e) {
          responder.reject(nlohmann::json(fmt::format("the update task failed: {}", e.what())));
        } catch (...) {
          responder.reject(nlohmann::json("the update task failed"));
        }
      },
      request.app.calls(), std::move(refused), std::move(dropped), request.caller,
      [responder] { return responder.gone(); });
  if (!queued) responder.reject(nlohmann::json(queued.error()));
  return true;
}

}  // namespace vedur::os::shell::plugins
