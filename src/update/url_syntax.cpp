/*
 * Judges a text as a URL from the outside in and returns the first rule it breaks as an error,
 * without building a parsed result. check_url_syntax tests length and bytes first, then the
 * scheme, then cuts out the authority and drops any credentials. What is left goes to
 * check_host_and_port, which splits off the port and hands a bracketed address to check_ipv6.
 * Path, query and fragment get no check beyond the length and byte tests. The helpers work on
 * views into the caller's text and share no state.
 */
#include "update/url_syntax.hpp"

#include <algorithm>
#include <cctype>

namespace ulmaren::update {
namespace {

// Same limits as libcurl's URL parser, whose rules these are.
constexpr std::size_t kMaxUrlLength = 8000000;
constexpr std::size_t kMaxSchemeLength = 40;
// Holds ':' and '%' too, so an unbracketed "::1" and a percent-encoded host name are both refused
// as host names.
constexpr std::string_view kHostForbidden = " \r\n\t/:#?!@{}[]\\$'\"^`*<>=;,+&()%";

// The cast matters because the <cctype> functions are undefined for negative values, which a byte
// from 0x80 up is where char is signed.
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

Result<void> check_ipv6(std::string_view address) {
  // Hex groups, colons, an embedded IPv4 tail's dots, and a zone after '%'.
  const std::size_t zone = address.find('%');
  // Without a '%', zone is npos and substr takes the whole address.
  std::string_view body = address.substr(0, zone);
  // The shortest address is "::", so anything under two characters is refused before the character
  // test.
  if (body.size() < 2) return make_error("not a URL", "Bad IPv6 address");
  for (const char c : body) {
    if (!is_hex(c) && c != ':' && c != '.') return make_error("not a URL", "Bad IPv6 address");
  }
  if (zone != std::string_view::npos) {
    std::string_view id = address.substr(zone + 1);
    // In "fe80::1%25eth0" the text after '%' is "25eth0", which becomes "eth0". A bare "%25"
    // leaves an empty zone and is refused.
    if (id.starts_with("25")) id.remove_prefix(2);  // "%25" as written in a URL
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
        })) {
      return make_error("not a URL", "Bad IPv6 address");
    }
  }
  return {};
}

Result<void> check_host_and_port(std::string_view hostport) {
  std::string_view host = hostport;
  std::string_view port;
  if (hostport.starts_with('[')) {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return make_error("not a URL", "Bad IPv6 address");
    // For "[::1]:80" close is 4, so the three characters "::1" are checked without their brackets.
    if (auto ok = check_ipv6(hostport.substr(1, close - 1)); !ok) return ok;
    host = hostport.substr(0, close + 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return make_error("not a URL", "Bad IPv6 address");
      port = rest.substr(1);
    }
  } else {
    // Splitting at the last colon leaves earlier ones in the host, where they are forbidden:
    // "a:b:80" gives the host "a:b" and fails.
    const std::size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
    }
    if (host.empty()) return make_error("not a URL", "No host part in the URL");
    if (host.find_first_of(kHostForbidden) != std::string_view::npos) {
      return make_error("not a URL", "Bad hostname");
    }
  }
  // An empty port after the colon is allowed and means the default.
  if (!std::all_of(port.begin(), port.end(), is_digit)) {
    return make_error("not a URL", "Port number was not a decimal number between 0 and 65535");
  }
  // Leading zeros do not count towards the length: "000080" has two significant digits and passes,
  // "100000" has six and fails. An empty or all-zero port gives npos and skips the test.
  std::size_t digits = port.find_first_not_of('0');
  if (digits != std::string_view::npos && port.size() - digits > 5) {
    return make_error("not a URL", "Port number was not a decimal number between 0 and 65535");
  }
  // At most five significant digits get here, so value cannot exceed 99999 and the sum cannot
  // overflow.
  unsigned long value = 0;
  for (const char c : port) value = value * 10 + static_cast<unsigned long>(c - '0');
  if (!port.empty() && value > 65535) {
    return make_error("not a URL", "Port number was not a decimal number between 0 and 65535");
  }
  return {};
}

}  // namespace

Result<void> check_url_syntax(std::string_view text) {
  if (text.size() > kMaxUrlLength) return make_error("not a URL", "URL is too long");
  if (std::any_of(text.begin(), text.end(), [](char c) {
        // As a signed char, a byte of 0x80 or more would be negative and count as a control
        // character, which would refuse UTF-8 text.
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
      })) {
    return make_error("not a URL", "Malformed input to a URL function");
  }

  std::size_t i = 0;
  // The loop may step one past the limit, so a 41-character scheme ends with i at 41 and is
  // refused below, while 40 characters still pass.
  while (i < text.size() && i <= kMaxSchemeLength &&
         (is_alpha(text[i]) || (i > 0 && (is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')))) {
    ++i;
  }
  if (i == 0 || i > kMaxSchemeLength || text.substr(i, 3) != "://") {
    return make_error("not a URL", "Bad scheme");
  }

  std::string_view rest = text.substr(i + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials before the host are part of the URL's syntax; the host is
  // what follows the last '@'.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return check_host_and_port(authority);
}

}  // namespace ulmaren::update
