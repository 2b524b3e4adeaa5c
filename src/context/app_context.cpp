#include "context/app_context.h"

#include <nlohmann/json.hpp>

#include "core/panic.h"

namespace vedur::context {

namespace {
constexpr std::string_view kAuthor = "The Vedur developers";
constexpr std::string_view kDescription = "Native Windows capture + chat client for Vedur";
constexpr std::string_view kModuleName = "app";
}  // namespace

AppContext generated_context(AssetTable assets) {
  AppContext ctx;
  ctx.config = build_app_config();
  ctx.assets = std::make_shared<const AssetTable>(std::move(assets));
  ctx.default_window_icon = default_window_icon();

  ctx.package.name = ctx.config.product_name;
  auto version = parse_semver(ctx.config.version);
  if (!version) core::panic(fmt::format("package version: {}", version.error()));
  ctx.package.version = std::move(*version);
  ctx.package.author = kAuthor;
  ctx.package.description = kDescription;
  ctx.package.module_name = kModuleName;

  ctx.authority = build_permission_authority();
  return ctx;
}

}  // namespace vedur::context
