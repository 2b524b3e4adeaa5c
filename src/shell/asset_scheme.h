#pragma once
// The embedded front end on the app scheme: every request of the app's own origin is answered
// from the context's asset table (context/asset_protocol.h), decoded off the event loop.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "context/app_context.h"
#include "context/asset_protocol.h"
#include "os/shell/app.h"
#include "os/shell/scheme.h"

namespace vedur::shell {

// The scheme and origin the windows load the front end from.
using os::shell::kAppOrigin;
using os::shell::kAppScheme;

// A served file as the scheme's answer; the not-found error as a 404 with its text.
os::shell::SchemeResponse asset_scheme_response(Result<context::AssetResponse> served);

// The handler over `assets` with the configured policy (none in this build).
os::shell::SchemeHandler asset_scheme_handler(std::shared_ptr<const context::AssetTable> assets,
                                              std::optional<std::string> csp);

// Registers the handler over the context's table and policy on kAppScheme.
void register_asset_scheme(os::shell::Builder& builder, const context::AppContext& context);

}  // namespace vedur::shell
