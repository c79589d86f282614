#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ulmaren::assets {

// The Content-Security-Policy header for one HTML response: the configured
// `policy` with "'self'" (when missing) and one "'sha256-<base64>'" source per
// hash added to script-src, first `script_file_hashes`, then `inline_hashes`.
// Directives keep their configured order, so the header is the same on every
// request; a repeated directive is dropped, as a browser would ignore it.
std::string content_security_policy(std::string_view policy,
                                    std::span<const std::string_view> script_file_hashes,
                                    std::span<const std::string_view> inline_hashes);

}  // namespace ulmaren::assets
