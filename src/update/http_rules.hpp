#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ulmaren::update {

// What every HttpClient backend decides the same way: which URLs it may
// fetch, where a redirect leads, and the texts its failures carry (those of
// libcurl, which the Linux build uses, so that both builds report alike).

// True for URLs whose scheme is plain "http".
bool is_plain_http(std::string_view url);

// True for https URLs, and for plain http ones when `allow_plain_http`.
bool is_allowed_scheme(std::string_view url, bool allow_plain_http);

// Statuses that are followed when they carry a Location.
bool is_redirect_status(long status);
// Redirects followed at most, like the libcurl backend's.
inline constexpr int kMaxRedirects = 5;

// The absolute URL a Location header leads to from `base`: an absolute URL
// as it is, "//host/…" with the base's scheme, "/path" on the base's origin,
// anything else relative to the base's path. nullopt when `base` is not an
// absolute URL with an authority or the location holds a control character.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);

enum class HttpFailure {
  kMalformedUrl,
  kUnsupportedProtocol,
  kResolveHost,
  kConnect,
  kTimeout,
  kTlsConnect,
  kPeerVerification,
  kSend,
  kReceive,
  kTooManyRedirects,
  kAborted,
};

// The description a failure carries, exactly as libcurl words it.
std::string_view http_failure_text(HttpFailure failure);

}  // namespace ulmaren::update
