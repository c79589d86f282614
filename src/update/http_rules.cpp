/*
 * Decides questions about URLs and redirects by working on the text alone, with no network access
 * and no shared state. The scheme tests compare a lowercased prefix, and resolve_location cuts the
 * base URL into scheme, authority and path and joins the location to the part it replaces. It does
 * not judge the scheme of its result, so a caller that follows redirects has to pass the new URL
 * to is_allowed_scheme.
 */
#include "update/http_rules.hpp"

#include <algorithm>

namespace ulmaren::update {
namespace {

// Lowers ASCII letters only, whatever the locale. A URL shorter than `length` gives a shorter
// string.
std::string lowered_prefix(std::string_view url, std::size_t length) {
  std::string out;
  for (char c : url.substr(0, length)) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace

bool is_plain_http(std::string_view url) { return url.size() >= 7 && lowered_prefix(url, 7) == "http://"; }

bool is_allowed_scheme(std::string_view url, bool allow_plain_http) {
  if (url.size() >= 8 && lowered_prefix(url, 8) == "https://") return true;
  return allow_plain_http && is_plain_http(url);
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  for (char c : location) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // count as a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  const auto scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  const std::size_t authority_start = scheme_end + 3;
  const std::size_t authority_end = std::min(base.find_first_of("/?#", authority_start), base.size());
  if (authority_end == authority_start) return std::nullopt;

  // A scheme of its own: letters first, then letters, digits, "+", "-", "." up to ":".
  const auto colon = location.find(':');
  // A colon alone does not make a scheme: in "a/b:c" the slash before it fails the test, and the
  // location is treated as a relative path.
  if (colon != std::string_view::npos && colon > 0) {
    bool scheme = true;
    for (std::size_t i = 0; i < colon && scheme; ++i) {
      const char c = location[i];
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      scheme = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    }
    if (scheme) return std::string(location);
  }
  if (location.substr(0, 2) == "//") return std::string(base.substr(0, scheme_end + 1)) + std::string(location);
  const std::string origin(base.substr(0, authority_end));
  // An empty location means the base itself, query included, without its fragment.
  if (location.empty()) return std::string(base.substr(0, std::min(base.find('#'), base.size())));
  if (location.front() == '/') return origin + std::string(location);
  // When the base has no query or fragment the length computed from npos is huge, and substr cuts
  // it to what is left.
  const std::string_view path = base.substr(authority_end, base.find_first_of("?#", authority_end) - authority_end);
  if (location.front() == '?') return origin + std::string(path) + std::string(location);
  const auto last_slash = path.rfind('/');
  const std::string directory = last_slash == std::string_view::npos ? "/" : std::string(path.substr(0, last_slash + 1));
  return origin + directory + std::string(location);
}

std::string_view http_failure_text(HttpFailure failure) {
  switch (failure) {
    case HttpFailure::kMalformedUrl: return "URL using bad/illegal format or missing URL";
    case HttpFailure::kUnsupportedProtocol: return "Unsupported protocol";
    case HttpFailure::kResolveHost: return "Couldn't resolve host name";
    case HttpFailure::kConnect: return "Couldn't connect to server";
    case HttpFailure::kTimeout: return "Timeout was reached";
    case HttpFailure::kTlsConnect: return "SSL connect error";
    case HttpFailure::kPeerVerification: return "SSL peer certificate or SSH remote key was not OK";
    case HttpFailure::kSend: return "Failed sending data to the peer";
    case HttpFailure::kReceive: return "Failure when receiving data from the peer";
    case HttpFailure::kTooManyRedirects: return "Number of redirects hit maximum amount";
    case HttpFailure::kAborted: return "Operation was aborted by an application callback";
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new enumerator has no text.
  return "Unknown error";
}

}  // namespace ulmaren::update
