/*
 * Tests version parsing and ordering with tables of semantic versions. Accepted texts are compared
 * field by field and turned back into text, refused ones need only fail to parse, and the
 * precedence table compares each pair in both directions.
 */
#include "update/semver.hpp"

#include <gtest/gtest.h>

namespace ulmaren::update {
namespace {

// std::strong_ordering has no number to print or negate; -1, 0 and 1 do, which the precedence
// table relies on.
int sign(std::strong_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

TEST(SemverTest, ParsesValidVersions) {
  struct Case {
    const char* text;
    // 64 bits each: the last row is 2^64 - 1, the largest value that fits.
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre;
    std::string build;
  } cases[] = {
      {"1.0.3", 1, 0, 3, {}, ""},
      {"0.0.0", 0, 0, 0, {}, ""},
      {"10.20.30", 10, 20, 30, {}, ""},
      {"1.0.3-beta", 1, 0, 3, {"beta"}, ""},
      {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, ""},
      {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, ""},
      {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, ""},
      {"1.0.0+20130313144700", 1, 0, 0, {}, "20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, "exp.sha.5114f85"},
      {"1.0.0+21AF26D3-117B344092BD", 1, 0, 0, {}, "21AF26D3-117B344092BD"},
      {"18446744073709551615.0.0", 18446744073709551615ULL, 0, 0, {}, ""},
  };
  for (const auto& c : cases) {
    auto v = parse_version(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().message;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre_release, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
    // The text must come back unchanged, so neither the build part nor the dots between
    // identifiers may be lost.
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(SemverTest, RefusesInvalidVersions) {
  // The last row is 2^64, one more than fits, and must be refused instead of wrapping to 0.
  // Leading zeros are refused in the numeric parts, including a numeric pre-release identifier
  // such as 01.
  const char* cases[] = {"",
                         "1",
                         "1.0",
                         "1.0.3.4",
                         "01.0.0",
                         "1.00.0",
                         "1.0.03",
                         "v1.0.3",
                         "1.0.3-",
                         "1.0.3-beta..1",
                         "1.0.3-01",
                         "1.0.3+",
                         "1.0.3+a..b",
                         "1.0.3-b_c",
                         " 1.0.3",
                         "1.0.3 ",
                         "a.b.c",
                         "1.-1.0",
                         "18446744073709551616.0.0"};
  for (const char* text : cases) {
    EXPECT_FALSE(parse_version(text).ok()) << "accepted: \"" << text << "\"";
  }
}

TEST(SemverTest, PrecedenceTable) {
  struct Case {
    const char* a;
    const char* b;
    // 0 means equal rank, not equal text: build metadata does not count, so +build.1 and +build.2
    // tie.
    int expected;  // sign of a <=> b
  } cases[] = {
      {"1.0.3", "1.0.3", 0},
      {"1.0.4", "1.0.3", 1},
      {"1.1.0", "1.0.9", 1},
      {"2.0.0", "1.99.99", 1},
      {"1.0.10", "1.0.9", 1},  // numeric, not textual
      {"1.0.3-beta", "1.0.3", -1},
      {"1.0.3-alpha", "1.0.3-alpha.1", -1},
      {"1.0.3-alpha.1", "1.0.3-alpha.beta", -1},  // numeric below alphanumeric
      {"1.0.3-alpha.beta", "1.0.3-beta", -1},
      {"1.0.3-beta", "1.0.3-beta.2", -1},
      {"1.0.3-beta.2", "1.0.3-beta.11", -1},  // numeric identifiers numerically
      {"1.0.3-beta.11", "1.0.3-rc.1", -1},
      {"1.0.3-rc.1", "1.0.3", -1},
      {"1.0.3-Beta", "1.0.3-alpha", -1},  // ASCII order: upper case first
      {"1.0.3-1a", "1.0.3-1", 1},         // "1a" is alphanumeric
      {"1.0.3+build.1", "1.0.3+build.2", 0},
      {"1.0.3+zzz", "1.0.3", 0},
      {"1.0.4-beta", "1.0.3", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " / " << c.b;
    EXPECT_EQ(sign(compare_precedence(*a, *b)), c.expected) << c.a << " vs " << c.b;
    // Swapping the sides must flip the sign, which catches a comparison that is right in one
    // direction only: 1.0.3-beta against 1.0.3 gives -1, and the reverse 1.
    EXPECT_EQ(sign(compare_precedence(*b, *a)), -c.expected) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace ulmaren::update
