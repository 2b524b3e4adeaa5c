#pragma once
// Serving the embedded front end to the web view: a request's address becomes a key of the
// asset table, with the fallbacks that answer every path naming no file with the page. The
// shell registers this on its asset scheme; it knows nothing of the shell.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/asset_table.h"
#include "core/result.h"

namespace vedur::context {

struct AssetServing {
  // The asset scheme's origin ("scheme://host", no trailing "/"); an address that does not
  // begin with it asks for the page.
  std::string_view origin;
  // The content-security policy, when one is configured (none in this build).
  std::optional<std::string_view> csp;
};

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::vector<uint8_t> body;
  std::string key;  // the table key that answered
};

// Answers one request address. Each of the first three candidate keys that misses is logged at
// debug level; when the last one misses too, the failure is logged at error level and returned
// as "asset not found: {path}".
Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view url,
                                  const AssetServing& serving);

// The path of a request address, ready for the candidate keys: cut at the first "?" or "#",
// taken behind the origin (empty when it is not there), one trailing "/" removed,
// percent-decoded with ill-formed UTF-8 replaced, then "index.html" when nothing is left or
// else without one leading "/".
std::string asset_request_path(std::string_view url, std::string_view origin);

// The content type of a key by its extension (compared without regard to case);
// "application/octet-stream" when the extension is not known.
std::string_view asset_content_type(std::string_view key);

// The policy with the page's hashes added: script entries to its "script-src" directive and
// style entries to its "style-src" directive, where it has them; other directives as they are.
std::string policy_with_hashes(std::string_view policy, const PageHashes& hashes);

}  // namespace vedur::context
