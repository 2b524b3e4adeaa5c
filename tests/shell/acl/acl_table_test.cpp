// The permission tables and the call path they guard: the catalogue and the literal allowed
// table, page origins, and one table of calls (key x window label x page) through the
// application's real gate and `AppCore::deliver_request`, each row also put to `authorize`.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "context/permissions.h"
#include "os/shell/app.h"
#include "os/shell/plugins/core_modules.h"
#include "os/shell/scheme.h"
#include "shell/permission_gate.h"

namespace {

using namespace vedur;
using context::CallOrigin;
using nlohmann::json;

// --- the catalogue and the literal table ------------------------------------------------------

// The commands a catalogue member allows: a permission of `entry`, or "{key}:default" for the
// default set of another entry (followed through the sets it names).
void resolve_member(const context::PermissionCatalogue& catalogue, const std::string& entry_key,
                    const std::string& member, std::set<std::string>& keys) {
  if (member.ends_with(":default")) {
    std::string other = member.substr(0, member.size() - 8);
    const auto& entry = catalogue.at(other);
    for (const auto& m : entry.default_set.permissions) resolve_member(catalogue, other, m, keys);
    return;
  }
  const auto& permission = catalogue.at(entry_key).permissions.at(member);
  std::string group = entry_key.starts_with("core:") ? entry_key.substr(5) : entry_key;
  for (const auto& command : permission.commands_allowed) keys.insert(fmt::format("plugin:{}|{}", group, command));
}

std::set<std::string> keys_of(const context::AllowedCommandTable& table) {
  std::set<std::string> keys;
  for (const auto& [key, grants] : table) keys.insert(key);
  return keys;
}

TEST(PermissionCatalogue, NineteenEntriesThreeHundredEightySevenPermissionsAndTheirDefaultSets) {
  auto catalogue = context::build_permission_catalogue();
  ASSERT_EQ(catalogue.size(), 19u);
  std::vector<std::string> order;
  size_t permissions = 0, defaults = 0;
  for (const auto& [key, entry] : catalogue) {
    order.push_back(key);
    permissions += entry.permissions.size();
    defaults += entry.default_set.identifier == "default" ? 1 : 0;
    EXPECT_TRUE(entry.sets.empty()) << key;
    EXPECT_FALSE(entry.global_scope_schema) << key;
    EXPECT_EQ(entry.default_set.description, "") << key;
    for (const auto& member : entry.default_set.permissions) {
      if (member.ends_with(":default")) {
        EXPECT_TRUE(catalogue.contains(member.substr(0, member.size() - 8))) << key << ": " << member;
      } else {
        EXPECT_TRUE(entry.permissions.contains(member)) << key << ": " << member;
      }
    }
    // Every allow- permission but the opener's URL list has a deny- twin denying the same.
    for (const auto& [id, p] : entry.permissions) {
      EXPECT_EQ(id, p.identifier);
      if (!id.starts_with("allow-") || id == "allow-default-urls") continue;
      const auto& twin = entry.permissions.at("deny-" + id.substr(6));
      EXPECT_EQ(twin.commands_denied, p.commands_allowed) << key << ": " << id;
      EXPECT_TRUE(twin.commands_allowed.empty() && p.commands_denied.empty()) << key << ": " << id;
    }
  }
  EXPECT_EQ(permissions, 387u);
  EXPECT_EQ(defaults, 19u);
  EXPECT_EQ(order, (std::vector<std::string>{"autostart", "core", "core:app", "core:event", "core:image", "core:menu",
                                             "core:path", "core:resources", "core:tray", "core:webview",
                                             "core:window", "deep-link", "dialog", "global-shortcut", "log", "opener",
                                             "process", "updater", "window-state"}));
  EXPECT_TRUE(catalogue.at("core").permissions.empty());
  EXPECT_EQ(catalogue.at("core").default_set.permissions.front(), "core:path:default");
  EXPECT_EQ(catalogue.at("core:app").default_set.permissions.at(2), "allow-shell-version");
  EXPECT_EQ(catalogue.at("core:window").permissions.at("allow-set-title").commands_allowed,
            std::vector<std::string>{"set_title"});
  for (const char* alias : {"allow-ask", "allow-confirm", "allow-message"}) {
    EXPECT_EQ(catalogue.at("dialog").permissions.at(alias).commands_allowed, std::vector<std::string>{"message"});
  }
  const auto& urls = catalogue.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allowed.empty());
  EXPECT_FALSE(catalogue.at("opener").permissions.contains("deny-default-urls"));
  EXPECT_EQ(json(*urls.scope_allow),
            json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_TRUE(catalogue.at("global-shortcut").default_set.permissions.empty());
}

TEST(AllowedCommandTable, EqualsWhatTheNamedCatalogueItemsAllow) {
  auto catalogue = context::build_permission_catalogue();
  std::set<std::string> resolved;
  resolve_member(catalogue, "core", "core:default", resolved);
  EXPECT_EQ(resolved.size(), 92u) << "the core default set";
  for (const char* entry : {"autostart", "process", "updater"}) {
    resolve_member(catalogue, entry, std::string(entry) + ":default", resolved);
  }
  std::pair<const char*, const char*> named[] = {
      {"dialog", "allow-open"},           {"opener", "allow-open-url"},       {"opener", "allow-open-path"},
      {"opener", "allow-reveal-item-in-dir"}, {"core:webview", "allow-set-webview-zoom"},
      {"core:window", "allow-close"},     {"core:window", "allow-maximize"},  {"core:window", "allow-minimize"},
      {"core:window", "allow-set-focus"}, {"core:window", "allow-set-fullscreen"},
      {"core:window", "allow-set-position"}, {"core:window", "allow-set-size"},
      {"core:window", "allow-start-dragging"}, {"core:window", "allow-unmaximize"}};
  for (auto [entry, member] : named) resolve_member(catalogue, entry, member, resolved);

  auto table = context::build_allowed_commands();
  EXPECT_EQ(table.size(), 115u);
  EXPECT_EQ(keys_of(table), resolved);

  // Byte order, one or two identical local grants of window "main", scopes on two opener keys.
  std::string previous;
  size_t doubles = 0;
  for (const auto& [key, grants] : table) {
    EXPECT_LT(previous, key);
    previous = key;
    ASSERT_TRUE(grants.size() == 1 || grants.size() == 2) << key;
    doubles += grants.size() == 2 ? 1 : 0;
    for (const auto& g : grants) {
      EXPECT_EQ(g.origin, CallOrigin::local()) << key;
      ASSERT_EQ(g.window_patterns.size(), 1u) << key;
      EXPECT_EQ(g.window_patterns[0].text(), "main") << key;
      EXPECT_TRUE(g.webview_patterns.empty()) << key;
      std::optional<uint64_t> scope;
      if (key == "plugin:opener|open_url") scope = 1;
      if (key == "plugin:opener|open_path") scope = 2;
      EXPECT_EQ(g.scope_id, scope) << key;
    }
  }
  EXPECT_EQ(doubles, 10u);
  for (const char* group : {"deep-link", "global-shortcut", "log", "window-state"}) {
    for (const auto& key : keys_of(table)) EXPECT_FALSE(key.starts_with(fmt::format("plugin:{}|", group))) << key;
  }
}

TEST(PermissionAuthority, HoldsTheTablesScopesAndOneEmptyStorePerScope) {
  auto authority = context::build_permission_authority();
  EXPECT_TRUE(authority.denied().empty());
  EXPECT_TRUE(authority.global_scopes().empty());
  EXPECT_FALSE(authority.app_permissions_declared());
  EXPECT_EQ(authority.catalogue().size(), 19u);
  EXPECT_EQ(authority.allowed().size(), 115u);
  ASSERT_EQ(authority.command_scopes().size(), 2u);
  EXPECT_EQ(json(authority.command_scopes().at(1).allow),
            json::parse(R"([{"url":"https://**"},{"url":"http://**"},{"url":"x-apple.systempreferences:*"}])"));
  EXPECT_TRUE(authority.command_scopes().at(1).deny.empty());
  EXPECT_EQ(json(authority.command_scopes().at(2).allow), json::parse(R"([{"path":"$DOWNLOAD"}])"));
  EXPECT_EQ(authority.scope_store_ids(), (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(authority.scope_store(1)->empty());
  EXPECT_TRUE(authority.scope_store(2)->empty());
  EXPECT_EQ(authority.scope_store(3), nullptr);
  EXPECT_TRUE(authority.global_scope_store().empty());
  // A store keeps the first value its reader puts in.
  auto first = authority.scope_store(1)->get_or_fill<std::string>([] { return std::string("parsed"); });
  auto again = authority.scope_store(1)->get_or_fill<std::string>([] { return std::string("other"); });
  EXPECT_EQ(*again, "parsed");
  EXPECT_EQ(first, again);
  EXPECT_TRUE(authority.scope_store(2)->empty());
}

TEST(PermissionAuthority, ADeniedKeyIsRefusedWhateverItsGrantsAndAnEmptyAuthorityRefusesAll) {
  auto allowed = context::build_allowed_commands();
  context::DeniedCommandTable denied;
  denied.emplace("plugin:window|minimize", allowed.at("plugin:window|minimize"));
  context::PermissionAuthority authority({}, std::move(allowed), std::move(denied), {}, {}, false);
  EXPECT_FALSE(authority.authorize("plugin:window|minimize", "main", "main", CallOrigin::local()));
  EXPECT_TRUE(authority.authorize("plugin:window|maximize", "main", "main", CallOrigin::local()));
  EXPECT_FALSE(context::PermissionAuthority().authorize("plugin:window|maximize", "main", "main", CallOrigin::local()));
}

TEST(PermissionAuthority, ARemoteGrantFitsOnlyPagesItsUrlPatternMatches) {
  auto pattern = context::WildcardPattern::compile("main");
  ASSERT_TRUE(pattern);
  context::CommandGrant remote;
  remote.window_patterns.push_back(*pattern);
  remote.origin = CallOrigin::remote_page("https://*.example.com/*");
  context::AllowedCommandTable table;
  table.emplace("plugin:window|title", std::vector<context::CommandGrant>{remote});
  context::PermissionAuthority authority({}, std::move(table), {}, {}, {}, false);
  EXPECT_TRUE(authority.authorize("plugin:window|title", "main", "main",
                                  CallOrigin::remote_page("https://app.example.com/x")));
  EXPECT_FALSE(authority.authorize("plugin:window|title", "main", "main",
                                   CallOrigin::remote_page("https://example.org/x")));
  EXPECT_FALSE(authority.authorize("plugin:window|title", "main", "main", CallOrigin::local()));
}

// --- page origins ----------------------------------------------------------------------------

TEST(CallOrigin, ThreeRulesMakeAPageLocalAndEverythingElseIsRemote) {
  context::LocalPages pages{"vedur-app", "localhost", "vedur-app://localhost/", {"vedur-app", "vedur-ipc"}};
  struct Row {
    const char* url;
    bool local;
  };
  const Row rows[] = {
      {"vedur-app://localhost/", true},
      {"vedur-app://localhost/index.html?x=1#y", true},
      {"vedur-app://localhost", true},
      {"VEDUR-APP://LocalHost/index.html", true},       // scheme and host without regard to case
      {"vedur-app://user@localhost/", true},            // credentials are not the host
      {"vedur-app://vedur-ipc.localhost/", true},       // a registered protocol's host
      {"vedur-app://vedur-app.localhost/page", true},
      {"vedur-app://other.localhost/", false},          // no protocol "other" is registered
      // The whole name before ".localhost" is the protocol's, never a suffix of it.
      {"vedur-app://evil-vedur-app.localhost/", false},
      {"vedur-app://evil.vedur-app.localhost/", false},
      {"vedur-app://xvedur-ipc.localhost/", false},
      {"vedur-app://vedur-ipcx.localhost/", false},
      {"vedur-app://.localhost/", false},
      {"vedur-app://localhost.evil.example/", false},
      {"vedur-app://localhost@evil.example/", false},
      {"vedur-app://localhost:8080/", true},            // the asset rule asks scheme and host only
      {"vedur-ipc://localhost/", false},                // another scheme on the same host
      {"vedur-other://elsewhere/frame.html", false},
      {"http://localhost/", false},
      {"http://127.0.0.1:8600/", false},
      {"https://evil.example/", false},
      {"http://vedur-ipc.localhost/", false},          // rule three needs the asset scheme
      {"null", false},
      {"", false},
      {"data:text/html,<script>1</script>", false},
      {"about:blank", false},
      {"blob:vedur-app://localhost/1234", false},
      {"file:///tmp/page.html", false},
      {"file://localhost/tmp/page.html", false},
      {"vedur-app:///index.html", false},               // no host
      {"vedur-app://[::1/", false},
      {"vedur-app://localhost:99999/", false},
      {"1vedur-app://localhost/", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(context::is_local_page(r.url, pages), r.local) << r.url;
    EXPECT_EQ(context::call_origin_of(r.url, pages),
              r.local ? CallOrigin::local() : CallOrigin::remote_page(r.url))
        << r.url;
  }
  // The front end's URL counts by scheme, host and port (default ports filled in).
  context::LocalPages dev{"vedur-app", "localhost", "http://localhost:8600", {}};
  EXPECT_TRUE(context::is_local_page("http://localhost:8600/index.html", dev));
  EXPECT_FALSE(context::is_local_page("http://localhost:8601/", dev));
  EXPECT_FALSE(context::is_local_page("https://localhost:8600/", dev));
  context::LocalPages https{"vedur-app", "localhost", "https://app.example", {}};
  EXPECT_TRUE(context::is_local_page("https://app.example:443/", https));
  EXPECT_FALSE(context::is_local_page("https://app.example:444/", https));
}

// --- the call path ---------------------------------------------------------------------------

// Takes every "plugin:{name}|..." call it is given and answers how many grants it came with.
class RecordingModule final : public os::shell::Plugin {
 public:
  explicit RecordingModule(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  bool command(std::string_view, os::shell::CommandRequest& request) override {
    request.responder.resolve_json(json{{"grants", request.grants}, {"scopes", request.scope_ids}}.dump());
    return true;
  }

 private:
  std::string name_;
};

struct GatedApp {
  std::shared_ptr<os::shell::AppCore> core = std::make_shared<os::shell::AppCore>();
  std::vector<std::string> own_calls;

  GatedApp() {
    core->self = core;
    core->context = std::make_unique<context::AppContext>();
    core->context->authority = context::build_permission_authority();
    core->schemes.push_back({os::shell::kAppScheme, nullptr});
    core->schemes.push_back({"vedur-ipc", nullptr});
    for (const char* name : {"app", "autostart", "deep-link", "dialog", "event", "global-shortcut", "image", "log",
                             "menu", "opener", "path", "process", "resources", "tray", "updater", "webview", "window",
                             "window-state", "Window"}) {
      core->plugins.push_back(std::make_unique<RecordingModule>(name));
    }
    core->command_handler = [this](os::shell::CommandRequest r) {
      own_calls.push_back(r.name);
      r.responder.resolve_json("\"own\"");
      return true;
    };
    core->gate = shell::make_permission_gate(*core);
  }

  // The outcome of a call as "admitted N" (N fitting grants; "own" for the program's own
  // handler) or the rejection's text.
  std::string call(const std::string& key, const std::string& label, const std::string& url) {
    if (key == os::shell::kChannelFetchCommand) {
      auto admitted = core->admit_channel_fetch(os::shell::CallerPage{label, label, url});
      return admitted ? "admitted 0" : admitted.error();
    }
    std::optional<os::shell::Answer> answer;
    os::shell::CommandRequest request;
    request.name = key;
    request.webview = label;
    request.url = url;
    request.responder = os::shell::Responder(key, [&answer](os::shell::Answer a) { answer = std::move(a); });
    core->deliver_request(std::move(request));
    if (!answer) return "unanswered";
    json value = json::parse(answer->json);
    if (answer->kind == os::shell::Answer::Kind::Reject) return value.get<std::string>();
    if (value == "own") return "own";
    return fmt::format("admitted {}", value["grants"].get<size_t>());
  }
};

constexpr const char* kLocal = "vedur-app://localhost/index.html";

struct CallRow {
  std::string key;
  std::string label;
  std::string url;
  std::string outcome;  // through the call path
};

std::string refused(const std::string& key) { return fmt::format("Command {} not allowed by ACL", key); }

std::vector<CallRow> call_rows() {
  std::vector<CallRow> rows;
  auto table = context::build_allowed_commands();
  // Every key: admitted to our page in window "main" with its grants; refused to any other
  // label and to remote pages.
  for (const auto& [key, grants] : table) {
    rows.push_back({key, "main", kLocal, fmt::format("admitted {}", grants.size())});
    rows.push_back({key, "other", kLocal, refused(key)});
    rows.push_back({key, "Main", kLocal, refused(key)});
    rows.push_back({key, "main", "https://evil.example/", refused(key)});
    rows.push_back({key, "main", "http://127.0.0.1:8600/", refused(key)});
    rows.push_back({key, "main", "null", refused(key)});
  }
  // Every catalogue command the table lacks, from our own page.
  auto catalogue = context::build_permission_catalogue();
  for (const auto& [entry_key, entry] : catalogue) {
    std::string group = entry_key.starts_with("core:") ? entry_key.substr(5) : entry_key;
    for (const auto& [id, p] : entry.permissions) {
      for (const auto& command : p.commands_allowed) {
        std::string key = fmt::format("plugin:{}|{}", group, command);
        if (!table.contains(key)) rows.push_back({key, "main", kLocal, refused(key)});
      }
    }
  }
  const std::vector<CallRow> fixed = {
      {"plugin:window|minimize", "main", "vedur-app://localhost/", "admitted 1"},
      {"plugin:event|emit", "main", kLocal, "admitted 2"},
      {"plugin:opener|reveal_item_in_dir", "main", kLocal, "admitted 1"},
      // Case variants and malformed keys.
      {"plugin:window|set_title", "main", kLocal, refused("plugin:window|set_title")},
      {"plugin:window|Minimize", "main", kLocal, refused("plugin:window|Minimize")},
      {"plugin:Window|minimize", "main", kLocal, refused("plugin:Window|minimize")},
      {"Plugin:window|minimize", "main", kLocal, "own"},  // not a plugin key: the program's own name
      {"plugin:window", "main", kLocal, refused("plugin:window")},
      {"plugin:window|", "main", kLocal, refused("plugin:window|")},
      {"plugin:|minimize", "main", kLocal, refused("plugin:|minimize")},
      {"plugin:window|minimize ", "main", kLocal, refused("plugin:window|minimize ")},
      {"plugin:window|minimize\n", "main", kLocal, refused("plugin:window|minimize\n")},
      {"plugin:dialog|message", "main", kLocal, refused("plugin:dialog|message")},
      {"plugin:deep-link|get_current", "main", kLocal, refused("plugin:deep-link|get_current")},
      // Labels.
      {"plugin:window|minimize", "", kLocal, refused("plugin:window|minimize")},
      {"plugin:window|minimize", "main2", kLocal, refused("plugin:window|minimize")},
      {"plugin:window|minimize", "*", kLocal, refused("plugin:window|minimize")},
      // Pages.
      {"plugin:window|minimize", "main", "", refused("plugin:window|minimize")},
      {"plugin:window|minimize", "main", "data:text/html,x", refused("plugin:window|minimize")},
      {"plugin:window|minimize", "main", "file:///tmp/x.html", refused("plugin:window|minimize")},
      {"plugin:window|minimize", "main", "vedur-other://elsewhere/frame.html", refused("plugin:window|minimize")},
      {"plugin:window|minimize", "main", "vedur-app://localhost.evil.example/", refused("plugin:window|minimize")},
      {"plugin:window|minimize", "main", "vedur-app://vedur-ipc.localhost/", "admitted 1"},
      // The program's own commands: any local page runs them, no remote page does.
      {"take_launch_url", "main", kLocal, "own"},
      {"take_launch_url", "other", kLocal, "own"},
      {"take_launch_url", "main", "https://evil.example/", refused("take_launch_url")},
      {"take_launch_url", "main", "null", refused("take_launch_url")},
      {"take_launch_url", "main", "", refused("take_launch_url")},
      {"frontend_log", "main", "http://127.0.0.1:8600/", refused("frontend_log")},
      // The channel fetch: our pages only.
      {"__channel", "main", kLocal, "admitted 0"},
      {"__channel", "other", kLocal, "admitted 0"},
      {"__channel", "main", "https://evil.example/", refused("__channel")},
      {"__channel", "main", "null", refused("__channel")},
      {"__channel", "main", "", refused("__channel")},
  };
  rows.insert(rows.end(), fixed.begin(), fixed.end());
  return rows;
}

TEST(CallPath, EveryCallIsDecidedByTheTablesBeforeItRuns) {
  GatedApp app;
  auto authority = context::build_permission_authority();
  context::LocalPages pages = shell::local_pages_of(*app.core);
  auto rows = call_rows();
  size_t admitted = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} from {:?} at {:?}", row.key, row.label, row.url));
    size_t own_before = app.own_calls.size();
    EXPECT_EQ(app.call(row.key, row.label, row.url), row.outcome);
    // A call that ran reached exactly one handler; a refused one reached none.
    EXPECT_EQ(app.own_calls.size() - own_before, row.outcome == "own" ? 1u : 0u);
    if (row.outcome.starts_with("admitted")) ++admitted;
    // `authorize` alone: the grants of a plugin key as the call path counted them.
    if (row.key.starts_with("plugin:")) {
      auto grants = authority.authorize(row.key, row.label, row.label, context::call_origin_of(row.url, pages));
      std::string expected = grants ? fmt::format("admitted {}", grants->size()) : refused(row.key);
      EXPECT_EQ(expected, row.outcome);
      EXPECT_EQ(authority.fitting_grants(row.key, row.label, row.label, context::call_origin_of(row.url, pages)),
                grants ? grants->size() : 0u);
    }
  }
  EXPECT_GT(admitted, 115u);
}

TEST(CallPath, AdmittedCallsCarryTheScopesOfTheirGrants) {
  GatedApp app;
  std::map<std::string, json> seen;
  for (const char* key : {"plugin:opener|open_url", "plugin:opener|open_path", "plugin:opener|reveal_item_in_dir"}) {
    std::optional<os::shell::Answer> answer;
    os::shell::CommandRequest request;
    request.name = key;
    request.url = kLocal;
    request.responder = os::shell::Responder(key, [&answer](os::shell::Answer a) { answer = std::move(a); });
    app.core->deliver_request(std::move(request));
    ASSERT_TRUE(answer);
    seen[key] = json::parse(answer->json);
  }
  EXPECT_EQ(seen["plugin:opener|open_url"], (json{{"grants", 1}, {"scopes", {1}}}));
  EXPECT_EQ(seen["plugin:opener|open_path"], (json{{"grants", 1}, {"scopes", {2}}}));
  EXPECT_EQ(seen["plugin:opener|reveal_item_in_dir"], (json{{"grants", 1}, {"scopes", json::array()}}));
}

TEST(CallPath, ProgramPermissionsDeclaredSubjectOwnCommandsToTheTables) {
  auto core = std::make_shared<os::shell::AppCore>();
  core->context = std::make_unique<context::AppContext>();
  core->context->authority = context::PermissionAuthority({}, context::build_allowed_commands(), {}, {}, {}, true);
  auto gate = shell::make_permission_gate(*core);
  auto own = gate->check("take_launch_url", {"main", "main", kLocal});
  EXPECT_FALSE(own.admitted);
  EXPECT_EQ(own.refusal, refused("take_launch_url"));
  EXPECT_TRUE(gate->check("plugin:window|minimize", {"main", "main", kLocal}).admitted);
}

TEST(CallPath, OnlyLocalPagesOfAListeningWindowHearEventsAndLocalConnectionsHearThemAll) {
  GatedApp app;
  const os::shell::CallerPage main_local{"main", "main", kLocal};
  const os::shell::CallerPage main_remote{"main", "main", "https://evil.example/"};
  const os::shell::CallerPage other_local{"other", "other", kLocal};
  EXPECT_TRUE(app.core->connection_hears(main_local, "log://log"));
  EXPECT_FALSE(app.core->connection_hears(main_remote, "log://log"));
  EXPECT_FALSE(app.core->connection_hears(other_local, "log://log"));
  // A web view's page hears only what its web view listens to, and only while it is ours.
  EXPECT_FALSE(app.core->page_hears(main_local, "log://log"));
  auto listeners = std::make_shared<os::shell::plugins::EventListeners>();
  listeners->add("main", "tick", 1);
  app.core->states.emplace_back(std::type_index(typeid(os::shell::plugins::EventListeners)), listeners);
  EXPECT_TRUE(app.core->page_hears(main_local, "tick"));
  EXPECT_FALSE(app.core->page_hears(main_local, "tock"));
  EXPECT_FALSE(app.core->page_hears(main_remote, "tick"));
  EXPECT_FALSE(app.core->page_hears(other_local, "tick"));
  EXPECT_FALSE(app.core->connection_hears(other_local, "tick"));
}

}  // namespace
