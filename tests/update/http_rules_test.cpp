// What every HTTP backend decides alike. The failure texts are checked
// against libcurl's own, which the Linux backend reports, so that the WinHTTP
// backend words its failures the same way.

#include "update/http_rules.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace ulmaren::update {
namespace {

// The upper-case rows require the scheme to be matched without regard to case. The flag widens the
// choice by plain HTTP alone: file and ftp stay refused with it on, and so do an empty text and
// "https:" with nothing behind it.
TEST(HttpRules, Schemes) {
  struct Case {
    std::string url;
    bool plain;
    bool allowed_strict;
    bool allowed_with_plain;
  } cases[] = {
      {"https://example.org/latest.json", false, true, true},
      {"HTTPS://example.org/", false, true, true},
      {"http://127.0.0.1:7484/updates/latest.json", true, false, true},
      {"HTTP://127.0.0.1/", true, false, true},
      {"file:///etc/passwd", false, false, false},
      {"ftp://example.org/", false, false, false},
      {"https:", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_plain_http(c.url), c.plain) << c.url;
    EXPECT_EQ(is_allowed_scheme(c.url, false), c.allowed_strict) << c.url;
    EXPECT_EQ(is_allowed_scheme(c.url, true), c.allowed_with_plain) << c.url;
  }
}

TEST(HttpRules, RedirectStatuses) {
  for (long status : {301, 302, 303, 307, 308}) EXPECT_TRUE(is_redirect_status(status)) << status;
  // 300, 304 and 305 lie between accepted codes or next to them, so a plain range test on 3xx
  // would not pass.
  for (long status : {200, 204, 300, 304, 305, 400}) EXPECT_FALSE(is_redirect_status(status)) << status;
}

TEST(HttpRules, LocationsResolveAgainstTheRequest) {
  // The base has a port, a path, a query and a fragment, so the rows show which of them survive.
  // "/a" keeps host and port, "pkg.zip" replaces what follows the last slash, "?y=2" replaces x=1,
  // and an empty location keeps x=1 but loses #top. "../" is left in place, not collapsed. A
  // location with a line break gives no URL.
  const std::string base = "https://host:8443/updates/latest.json?x=1#top";
  struct Case {
    std::string location;
    std::optional<std::string> resolved;
  } cases[] = {
      {"https://cdn.example/pkg.zip", "https://cdn.example/pkg.zip"},
      {"http://127.0.0.1:1/a", "http://127.0.0.1:1/a"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"//mirror.example/p", "https://mirror.example/p"},
      {"/a", "https://host:8443/a"},
      {"pkg.zip", "https://host:8443/updates/pkg.zip"},
      {"../pkg.zip", "https://host:8443/updates/../pkg.zip"},
      {"?y=2", "https://host:8443/updates/latest.json?y=2"},
      {"", "https://host:8443/updates/latest.json?x=1"},
      {"a:b", "a:b"},  // a scheme of its own
      {"./a:b", "https://host:8443/updates/./a:b"},
      {"/a\r\nX-Injected: 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_location(base, c.location), c.resolved) << c.location;
  // A base without a path still needs a slash between host and name.
  EXPECT_EQ(resolve_location("https://host", "a"), "https://host/a");
  // The base must have both a scheme and a host, or even a rooted location gives nothing.
  EXPECT_EQ(resolve_location("not a url", "/a"), std::nullopt);
  EXPECT_EQ(resolve_location("https:///nohost", "/a"), std::nullopt);
}

TEST(HttpRules, FailureTextsAreLibcurls) {
  struct Case {
    HttpFailure failure;
    CURLcode code;
  } cases[] = {
      {HttpFailure::kMalformedUrl, CURLE_URL_MALFORMAT},
      {HttpFailure::kUnsupportedProtocol, CURLE_UNSUPPORTED_PROTOCOL},
      {HttpFailure::kResolveHost, CURLE_COULDNT_RESOLVE_HOST},
      {HttpFailure::kConnect, CURLE_COULDNT_CONNECT},
      {HttpFailure::kTimeout, CURLE_OPERATION_TIMEDOUT},
      {HttpFailure::kTlsConnect, CURLE_SSL_CONNECT_ERROR},
      {HttpFailure::kPeerVerification, CURLE_PEER_FAILED_VERIFICATION},
      {HttpFailure::kSend, CURLE_SEND_ERROR},
      {HttpFailure::kReceive, CURLE_RECV_ERROR},
      {HttpFailure::kTooManyRedirects, CURLE_TOO_MANY_REDIRECTS},
      {HttpFailure::kAborted, CURLE_ABORTED_BY_CALLBACK},
  };
  // The expected text is asked of the libcurl the test runs with, so a release that rewords a
  // message makes this fail until http_failure_text follows.
  for (const auto& c : cases) EXPECT_EQ(http_failure_text(c.failure), curl_easy_strerror(c.code)) << c.code;
}

}  // namespace
}  // namespace ulmaren::update
