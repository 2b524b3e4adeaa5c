#include "shell/asset_scheme.h"

#include "core/runtime.h"

namespace vedur::shell {

os::shell::SchemeResponse asset_scheme_response(Result<context::AssetResponse> served) {
  os::shell::SchemeResponse response;
  if (!served) {
    response.status = 404;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body.assign(served.error().begin(), served.error().end());
    return response;
  }
  response.status = served->status;
  response.headers = std::move(served->headers);
  response.body = std::move(served->body);
  return response;
}

os::shell::SchemeHandler asset_scheme_handler(std::shared_ptr<const context::AssetTable> assets,
                                              std::optional<std::string> csp) {
  auto policy = std::make_shared<const std::optional<std::string>>(std::move(csp));
  return [assets, policy](os::shell::SchemeRequest request, os::shell::SchemeResponder responder) {
    auto serve = [assets, policy, uri = std::move(request.uri), responder]() mutable {
      const core::ThreadActivity doing("the page's file request");
      const context::AssetServing serving{
          kAppOrigin, *policy ? std::optional<std::string_view>(**policy) : std::nullopt};
      responder.respond(asset_scheme_response(context::serve_asset(*assets, uri, serving)));
    };
    // Decoding is the cost of a request: it runs on the runtime, or here when the runtime takes
    // no work.
    auto task = std::make_shared<decltype(serve)>(std::move(serve));
    if (!core::Runtime::global().spawn([task] { (*task)(); }, [task] { (*task)(); })) (*task)();
  };
}

void register_asset_scheme(os::shell::Builder& builder, const context::AppContext& context) {
  auto assets = context.assets ? context.assets : std::make_shared<const context::AssetTable>();
  builder.register_uri_scheme(std::string(kAppScheme),
                              asset_scheme_handler(std::move(assets), context.config.security.csp));
}

}  // namespace vedur::shell
