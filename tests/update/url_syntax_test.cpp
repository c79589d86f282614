#include "update/url_syntax.hpp"

#include <gtest/gtest.h>

namespace ulmaren::update {
namespace {

TEST(UrlSyntaxTest, Table) {
  struct Case {
    const char* url;
    const char* cause;  // nullptr: accepted
  } cases[] = {
      {"https://h/p", nullptr},
      {"https://updates.example.org/releases/Ulmaren_1.0.4_x64.msi?sig=1#top", nullptr},
      {"http://127.0.0.1:7480/updates/pkg.zip", nullptr},
      {"https://user:secret@host:443/", nullptr},
      {"https://[::1]:8443/p", nullptr},
      {"https://[fe80::1%25eth0]/p", nullptr},
      {"ftp://host", nullptr},
      {"https://host:/p", nullptr},
      {"https://host?q", nullptr},
      {"https://h/path with space", "Malformed input to a URL function"},
      {"https://h/\x01", "Malformed input to a URL function"},
      {"not a url", "Malformed input to a URL function"},
      {"", "Bad scheme"},
      {"host/p", "Bad scheme"},
      {"https:/h/p", "Bad scheme"},
      {"1http://h/", "Bad scheme"},
      {"https://", "No host part in the URL"},
      {"https:///p", "No host part in the URL"},
      {"https://user@/p", "No host part in the URL"},
      {"https://:80/p", "No host part in the URL"},
      {"https://ho^st/p", "Bad hostname"},
      {"https://host:80x/p", "Port number was not a decimal number between 0 and 65535"},
      {"https://host:65536/p", "Port number was not a decimal number between 0 and 65535"},
      {"https://[::1/p", "Bad IPv6 address"},
      {"https://[zz::1]/p", "Bad IPv6 address"},
      {"https://[::1]x/p", "Bad IPv6 address"},
  };
  for (const auto& c : cases) {
    auto result = check_url_syntax(c.url);
    if (c.cause == nullptr) {
      EXPECT_TRUE(result.ok()) << c.url << ": " << (result.ok() ? "" : result.error().cause);
    } else {
      ASSERT_FALSE(result.ok()) << c.url;
      EXPECT_EQ(result.error().message, "not a URL") << c.url;
      EXPECT_EQ(result.error().cause, c.cause) << c.url;
    }
  }
}

}  // namespace
}  // namespace ulmaren::update
