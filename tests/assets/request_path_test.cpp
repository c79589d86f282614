// From a request URL to the table key.
#include <gtest/gtest.h>

#include <string>

#include "assets/request_path.hpp"

namespace ulmaren::assets {
namespace {

// Checks three functions on the way from a request URL to a table key: request_path cuts out and
// decodes the path, replace_invalid_utf8 turns any bytes into valid UTF-8, and form_key joins a
// path and a suffix into a key with a leading slash. Each is tested alone with rows of input and
// expected output.
constexpr std::string_view kOrigin = "https://ulmaren.localhost";

// The host is not compared: another host, spelling or port gives the same path. One trailing slash
// goes first, then escapes are decoded in a single pass, so "/dir//" gives "dir/" and "/%%41"
// gives "%A". Incomplete escapes stay as they are, and an empty path becomes index.html.
TEST(RequestPath, TakesThePathOfTheUrl) {
  const struct {
    std::string url;
    std::string path;
  } cases[] = {
      {"https://ulmaren.localhost", "index.html"},
      {"https://ulmaren.localhost/", "index.html"},
      {"https://ulmaren.localhost?x", "index.html"},
      {"https://ulmaren.localhost#x", "index.html"},
      {"https://ulmaren.localhost/main.js", "main.js"},
      {"https://ulmaren.localhost/main.js?a#b", "main.js"},
      {"https://ulmaren.localhost/main.js#b?a", "main.js"},
      {"https://ulmaren.localhost/dir/", "dir"},
      {"https://ulmaren.localhost/dir//", "dir/"},
      {"https://ulmaren.localhost/a%20b", "a b"},
      {"https://ulmaren.localhost/%2e%2E", ".."},
      {"https://ulmaren.localhost/%", "%"},
      {"https://ulmaren.localhost/%4", "%4"},
      {"https://ulmaren.localhost/%g0", "%g0"},
      {"https://ulmaren.localhost/%%41", "%A"},
      {"https://ulmaren.localhost/x%2F", "x/"},  // decoding comes after the slash is removed
      {"https://ulmaren.localhost.evil/x", "x"},
      {"https://ULMAREN.localhost/x", "x"},
      {"https://ulmaren.localhost:8443/x", "x"},
      {"https://ulmaren.localhost:8443", "index.html"},
      {"/x", "x"},
      {"x", "x"},
      {"", "index.html"},
      {"://x", "://x"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_path(c.url, kOrigin), c.path) << c.url;
}

// Bytes that begin a valid sequence are replaced together, others one by one. E2 82 is a proper
// start and gives one replacement; in E0 80 AF the 80 may not follow E0, so all three bytes are
// replaced separately.
TEST(RequestPath, ReplacesEachMaximalInvalidUtf8SubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string input;
    std::string output;
  } cases[] = {
      {"plain", "plain"},
      {"\xD0\xB3", "\xD0\xB3"},
      {"\xF0\x9F\x8E\xA7", "\xF0\x9F\x8E\xA7"},  // four-byte sequence
      {"\x80", r},
      {"\xC0\xAF", r + r},              // overlong lead bytes are never valid
      {"\xE0\x80\xAF", r + r + r},      // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},      // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82", r},                  // truncated sequence: one replacement
      {"\xE2\x82x", r + "x"},
      {"\xF0\x9F\x8E", r},
      {"\xFF\xFE", r + r},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_invalid_utf8(c.input), c.output);
}

// Empty and "." components vanish while ".." stays as an ordinary name. The suffix is appended as
// text, which is why "docs" gives "/docs.html" but "docs/" gives "/docs/.html".
TEST(FormKey, JoinsTheComponents) {
  const struct {
    std::string path;
    std::string suffix;
    std::string key;
  } cases[] = {
      {"main.js", "", "/main.js"},
      {"index.html", "", "/index.html"},
      {"", "", "/"},
      {"a//b", "", "/a/b"},
      {"./a/./b/.", "", "/a/b"},
      {"a/../b", "", "/a/../b"},
      {"docs", ".html", "/docs.html"},
      {"docs", "/index.html", "/docs/index.html"},
      {"docs/", ".html", "/docs/.html"},
      {"", "/index.html", "/index.html"},
      {"", ".html", "/.html"},
      {"/", "", "/"},
  };
  // Shared by all rows, so form_key must replace what the previous row left in it rather than
  // append.
  std::string key;
  for (const auto& c : cases) {
    form_key(c.path, c.suffix, key);
    EXPECT_EQ(key, c.key) << c.path << " + " << c.suffix;
  }
}

}  // namespace
}  // namespace ulmaren::assets
