// The policy header computed for an HTML response.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/content_policy.hpp"

namespace ulmaren::assets {
namespace {

// Each case gives a policy and two hash lists and compares the whole header, so order and spacing
// count. Additions go at the end of script-src: 'self' if it is absent in any letter case, then
// file hashes, then inline hashes.
TEST(ContentSecurityPolicy, AddsSelfAndHashesToScriptSrcOnly) {
  const std::vector<std::string_view> files = {"F1=", "F2=", "F3="};
  // Some cases fix less obvious rules. With no hashes, 'none' stays as it is and 'self' is not
  // added. Without script-src a new directive is appended that takes nothing from default-src. Of
  // a repeated directive the first is kept, with names compared regardless of case. Runs of blanks
  // shrink to one space and empty directives vanish.
  const struct {
    std::string name;
    std::string policy;
    std::vector<std::string_view> files;
    std::vector<std::string_view> inline_hashes;
    std::string header;
  } cases[] = {
      {"configured policy",
       "default-src 'self'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; style-src 'self' "
       "'unsafe-inline'; img-src *",
       files, {"I1="},
       "default-src 'self'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval' 'sha256-F1=' "
       "'sha256-F2=' 'sha256-F3=' 'sha256-I1='; style-src 'self' 'unsafe-inline'; img-src *"},
      {"self missing", "script-src 'unsafe-inline'", files, {},
       "script-src 'unsafe-inline' 'self' 'sha256-F1=' 'sha256-F2=' 'sha256-F3='"},
      {"self in another case is kept", "script-src 'SELF'", {"F1="}, {},
       "script-src 'SELF' 'sha256-F1='"},
      {"no script-src", "default-src 'none'; img-src *", {"F1="}, {"I1="},
       "default-src 'none'; img-src *; script-src 'self' 'sha256-F1=' 'sha256-I1='"},
      {"no hashes leaves the policy as it is", "script-src 'none'", {}, {}, "script-src 'none'"},
      {"only inline hashes", "script-src 'self'", {}, {"I1=", "I2="},
       "script-src 'self' 'sha256-I1=' 'sha256-I2='"},
      {"spacing and empty directives", "  default-src   'self' ;;script-src\t'self'  ; ", {"F1="}, {},
       "default-src 'self'; script-src 'self' 'sha256-F1='"},
      {"repeated directive is dropped", "script-src 'self'; img-src *; SCRIPT-SRC 'none'", {"F1="}, {},
       "script-src 'self' 'sha256-F1='; img-src *"},
      {"directive without sources", "upgrade-insecure-requests; script-src 'self'", {"F1="}, {},
       "upgrade-insecure-requests; script-src 'self' 'sha256-F1='"},
      {"empty policy", "", {"F1="}, {}, "script-src 'self' 'sha256-F1='"},
      {"script-src-elem is another directive", "script-src-elem 'self'", {"F1="}, {},
       "script-src-elem 'self'; script-src 'self' 'sha256-F1='"},
  };
  for (const auto& c : cases) {
    // The case name in the message tells which row failed, and the loop carries on with the
    // others.
    EXPECT_EQ(content_security_policy(c.policy, c.files, c.inline_hashes), c.header) << c.name;
  }
}

}  // namespace
}  // namespace ulmaren::assets
