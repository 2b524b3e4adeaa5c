// The updater's page commands on the headless shell: check, download with progress on a
// channel, install and the exit through the event loop.

#include <gtest/gtest.h>

#include <future>

#include "os/shell/facility_app.h"
#include "updater_fixture.h"

namespace vedur::test {
namespace {

// Keeps the messages a web view's channels receive.
struct UpdChannelLog final : os::shell::ChannelSink {
  std::mutex mutex;
  std::vector<std::pair<uint32_t, nlohmann::json>> messages;
  Status send(uint32_t id, os::shell::ChannelMessage message) override {
    std::lock_guard lock(mutex);
    messages.emplace_back(id, std::get<nlohmann::json>(message));
    return Ok();
  }
};

CommandAnswer upd_call(FacilityApp& app, const std::string& name, nlohmann::json args,
                       std::shared_ptr<os::shell::ChannelSink> channels = nullptr) {
  auto answered = std::make_shared<std::promise<os::shell::Answer>>();
  os::shell::CommandRequest request;
  request.name = name;
  request.payload = std::move(args);
  request.app = app.handle();
  request.channels = channels;
  request.responder = os::shell::Responder(name, [answered](os::shell::Answer a) { answered->set_value(std::move(a)); });
  auto future = answered->get_future();
  app.backend->post([core = app.core, request = std::move(request)]() mutable { core->deliver_request(std::move(request)); });
  if (future.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << name << " was not answered";
    return {};
  }
  auto a = future.get();
  return {a.kind != os::shell::Answer::Kind::Reject, nlohmann::json::parse(a.json, nullptr, false)};
}

struct UpdPluginWorld {
  UpdWorld& w = UpdWorld::get();
  XdgHome xdg;
  UpdTemp t;
  std::string package = t.installer(300 * 1024);
  std::unique_ptr<FacilityApp> app;

  explicit UpdPluginWorld(const UpdKeyPair& signer) {
    vedur_peers::HttpsRoute record;
    record.body = nlohmann::json{{"version", "8.19.0"},
                                 {"notes", "notes"},
                                 {"pub_date", "2026-12-01T00:00:00Z"},
                                 {"url", w.server.url("/pkg/plugin")},
                                 {"signature", upd_b64(w.sign(signer, package))}}
                      .dump();
    w.server.set_route(kUpdRequestPath, record);
    vedur_peers::HttpsRoute pkg;
    pkg.body = package;
    w.server.set_route("/pkg/plugin", pkg);
    nlohmann::json settings = {{"endpoints", {w.server.url(kUpdEndpointPath)}},
                               {"pubkey", upd_b64(w.a.pub_file)},
                               {"windows", {{"installMode", "quiet"}}}};
    app = std::make_unique<FacilityApp>(plugins(std::make_unique<os::shell::plugins::UpdaterPlugin>(
        &context::semver_newer, settings, vedur_peers::TestPki::shared().ca_file)));
    app->on_loop([this] {
      app->core->run_handler = [this](const os::shell::AppHandle&, os::shell::RunEvent& e) {
        if (e.kind == os::shell::RunEventKind::Exit) exit_code.set_value(e.code.value_or(-1));
      };
    });
  }
  std::promise<int> exit_code;

  fs::path install_root() const { return xdg.root / "data" / app->core->context->config.identifier / "updates"; }

  std::vector<fs::path> installed() const {
    std::vector<fs::path> out;
    if (!fs::exists(install_root())) return out;
    for (const auto& e : fs::recursive_directory_iterator(install_root())) {
      if (!e.is_directory()) out.push_back(e.path());
    }
    return out;
  }

  // The exit code the event loop ended with, if it ended.
  std::optional<int> exited() {
    auto f = exit_code.get_future();
    if (f.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
};

TEST(UpdaterPlugin, ChecksThenDownloadsWithProgressAndInstallsQuietlyThenExits) {
  UpdPluginWorld u(UpdWorld::get().a);
  auto check = upd_call(*u.app, "plugin:updater|check", nlohmann::json::object());
  ASSERT_TRUE(check.resolved) << check.value;
  EXPECT_EQ(check.value["currentVersion"], "8.18.3");
  EXPECT_EQ(check.value["version"], "8.19.0");
  EXPECT_EQ(check.value["date"], "2026-12-01T00:00:00Z");
  EXPECT_EQ(check.value["body"], "notes");
  EXPECT_EQ(check.value["rawJson"]["url"], u.w.server.url("/pkg/plugin"));
  ASSERT_TRUE(check.value["rid"].is_number_unsigned());

  // Installing what was not downloaded is refused.
  auto early = upd_call(*u.app, "plugin:updater|install", {{"rid", check.value["rid"]}});
  EXPECT_FALSE(early.resolved);
  EXPECT_EQ(early.value, "the update was not downloaded and verified");

  auto channels = std::make_shared<UpdChannelLog>();
  auto done = upd_call(*u.app, "plugin:updater|download_and_install",
                       {{"rid", check.value["rid"]}, {"onEvent", "__CHANNEL__:7"}}, channels);
  ASSERT_TRUE(done.resolved) << done.value;
  EXPECT_EQ(u.exited(), 0);

  auto files = u.installed();
  ASSERT_EQ(files.size(), 1u);
  // The installer runs on its own: once it has written all it was given.
  const std::string given = files[0].string() + "\n--quiet\n";
  EXPECT_TRUE(eventually([&] { return slurp(u.t.record) == given; })) << slurp(u.t.record);

  std::lock_guard lock(channels->mutex);
  ASSERT_GE(channels->messages.size(), 3u);
  uint64_t sum = 0;
  for (const auto& [id, m] : channels->messages) {
    EXPECT_EQ(id, 7u);
    if (m["event"] == "Progress") sum += m["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(channels->messages.front().second,
            (nlohmann::json{{"event", "Started"}, {"data", {{"contentLength", u.package.size()}}}}));
  EXPECT_EQ(channels->messages.back().second, (nlohmann::json{{"event", "Finished"}}));
  EXPECT_EQ(sum, u.package.size());
}

TEST(UpdaterPlugin, RefusesAPackageSignedByAnotherKeyAndStaysUp) {
  UpdPluginWorld u(UpdWorld::get().b);
  auto check = upd_call(*u.app, "plugin:updater|check", nullptr);
  ASSERT_TRUE(check.resolved) << check.value;
  auto rid = check.value["rid"];
  auto download = upd_call(*u.app, "plugin:updater|download", {{"rid", rid}});
  EXPECT_FALSE(download.resolved);
  EXPECT_NE(download.value.get<std::string>().find("the update signature was refused"), std::string::npos);
  auto install = upd_call(*u.app, "plugin:updater|install", {{"rid", rid}});
  EXPECT_FALSE(install.resolved);
  auto both = upd_call(*u.app, "plugin:updater|download_and_install", {{"rid", rid}});
  EXPECT_FALSE(both.resolved);
  EXPECT_TRUE(u.installed().empty());
  EXPECT_FALSE(fs::exists(u.t.record));

  for (const auto& [name, args, text] :
       std::vector<std::tuple<std::string, nlohmann::json, std::string>>{
           {"plugin:updater|download", {{"rid", 999}}, "no update with id 999 was found by a check"},
           {"plugin:updater|install", nlohmann::json::object(), "missing or invalid update id `rid`"},
           {"plugin:updater|check", {{"target", "../x"}}, "invalid update target \"../x\": only letters, digits, '_' and '-' are allowed"},
       }) {
    auto a = upd_call(*u.app, name, args);
    EXPECT_FALSE(a.resolved) << name;
    EXPECT_EQ(a.value, text) << name;
  }
  EXPECT_FALSE(u.app->on_loop([&] { return u.app->core->exiting; }));
}

}  // namespace
}  // namespace vedur::test
