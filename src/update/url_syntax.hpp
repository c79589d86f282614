#pragma once

#include <string_view>

#include "common/result.hpp"

namespace ulmaren::update {

// Checks that `text` is an absolute URL with an authority, the way the
// download will be asked for: "scheme://[user@]host[:port][/path][?query][#fragment]"
// with any scheme, a host name, IPv4 or bracketed IPv6 address, a decimal
// port up to 65535, and no spaces or control characters anywhere. The error
// names what is wrong.
Result<void> check_url_syntax(std::string_view text);

}  // namespace ulmaren::update
