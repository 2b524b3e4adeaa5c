#include "context/app_context.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vedur::context;

TEST(AppContext, PackageIdentityAndConfigurationAgree) {
  AppContext ctx = generated_context(AssetTable{});
  EXPECT_EQ(ctx.package.name, "Vedur");
  EXPECT_EQ(ctx.package.version, (SemVer{8, 18, 3, "", ""}));
  EXPECT_EQ(ctx.package.version.to_string(), "8.18.3");
  EXPECT_EQ(ctx.package.description, "Native Windows capture + chat client for Vedur");
  EXPECT_EQ(ctx.package.module_name, "app");
  EXPECT_EQ(ctx.config.product_name, ctx.package.name);
  EXPECT_EQ(ctx.config.version, ctx.package.version.to_string());
  EXPECT_FALSE(ctx.tray_icon);
  EXPECT_FALSE(ctx.raw_icon);
  EXPECT_FALSE(ctx.plugin_scripts);
  // The authority as assembled from the permission tables.
  EXPECT_FALSE(ctx.authority.app_permissions_declared());
  EXPECT_EQ(ctx.authority.catalogue().size(), 19u);
  EXPECT_EQ(ctx.authority.allowed().size(), 115u);
  EXPECT_TRUE(ctx.authority.denied().empty());
  EXPECT_TRUE(ctx.authority.global_scopes().empty());
  EXPECT_EQ(ctx.authority.scope_store_ids(), (std::vector<uint64_t>{1, 2}));
}

TEST(AppContext, OneUndecoratedMainWindow) {
  AppConfig c = build_app_config();
  ASSERT_EQ(c.windows.size(), 1u);
  const MainWindowSpec& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Vedur");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 800);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.shadow);
  EXPECT_FALSE(w.drag_drop);
  EXPECT_EQ(w.devtools, false);
  EXPECT_TRUE(w.visible && w.focus && w.resizable && !w.skip_taskbar);
  EXPECT_EQ(w.background, (Rgba{0x14, 0x0D, 0x19, 0xFF}));
  EXPECT_EQ(w.browser_args,
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,HardwareMediaKeyHandling");
  EXPECT_FALSE(c.security.csp || c.security.dev_csp || c.security.asset_protocol ||
               c.security.with_global_api || c.security.freeze_prototype);
  EXPECT_EQ(c.identifier, "com.vedur.desktop");
}

TEST(AppContext, PluginSettingsHoldTheSchemeAndTheUpdater) {
  AppConfig c = build_app_config();
  EXPECT_EQ(c.plugins.size(), 2u);
  EXPECT_EQ(c.plugins.at("deep-link"), nlohmann::json::parse(R"({"desktop":[{"schemes":["vedur"]}]})"));
  const auto& updater = c.plugins.at("updater");
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string endpoint = updater["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/api/updates/{{target}}/{{arch}}/{{current_version}}"));
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(updater["windows"], nlohmann::json::parse(R"({"installMode":"quiet"})"));
  EXPECT_FALSE(c.plugins.count("opener"));
}

TEST(SemVer, ParsesStrictly) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"8.18.3", true}, {"1.0.0-alpha.1+build.5", true}, {"0.0.0", true},
      {"8.18", false},  {"8.18.3.1", false},             {"08.1.1", false},
      {"1.0.0-", false}, {"1.0.0-01", false},            {"a.b.c", false},
      {"1.0.0+", false},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      EXPECT_EQ(v->to_string(), c.text);
    }
  }
}
