#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/asset_table.hpp"

namespace ulmaren::assets {

struct Response {
  int status = 200;
  std::string mime_type;
  std::vector<std::pair<std::string, std::string>> headers;  // includes Content-Type
  std::string body;
};

struct ServeConfig {
  std::string_view origin;  // the app origin, e.g. "https://ulmaren.localhost"
  std::string_view policy;  // the configured content security policy
};

// Answers one request of the app origin. Writes the fallback diagnostic to
// `diagnostics`. Returns nullopt when nothing can be served (no index.html).
std::optional<Response> serve(const AssetTable& table, const ServeConfig& config,
                              std::string_view url, std::ostream& diagnostics);

}  // namespace ulmaren::assets
