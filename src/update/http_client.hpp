#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ulmaren::update {

struct HttpOptions {
  // Trust only the certificates in this file instead of the system's store
  // (a test server's own certificate). Verification itself is never off.
  std::optional<std::filesystem::path> ca_bundle;
  // Plain http is refused, also in redirects, unless the endpoint itself is
  // plain http (the local development service).
  bool allow_plain_http = false;
  std::chrono::seconds connect_timeout{15};
  std::string user_agent;
};

struct RequestLimits {
  std::size_t max_bytes;
  std::chrono::seconds total_timeout;  // zero: no limit beyond the stall limit
  // A transfer slower than 1 KiB/s for this long is given up.
  std::chrono::seconds stall_timeout{60};
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options);

  // GET with the given Accept header; follows up to five redirects within
  // the allowed schemes. A stop request aborts the transfer.
  Result<HttpResponse> get(const std::string& url, std::string_view accept,
                           const RequestLimits& limits, std::stop_token stop = {}) const;

 private:
  HttpOptions options_;
};

}  // namespace ulmaren::update
