/*
 * Checks how the update endpoint is built and how the release manifest it returns is read,
 * including the date format the manifest may carry. The tests are mostly tables that run one
 * function over many inputs and compare either the parsed fields or the whole error text. The date
 * checker is tested by itself too, and its messages turn up again in the manifest errors behind a
 * prefix naming pub_date. No state is shared between the tests.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

#include "update/endpoint.hpp"
#include "update/rfc3339.hpp"

namespace ulmaren::update {
namespace {

// The key is handed to read_manifest by the caller, so these tables choose the platform
// themselves. It equals what platform_key() is expected to return below.
constexpr const char* kKey = "windows-x86_64";

TEST(EndpointTest, ReplacesEveryPlaceholder) {
  EXPECT_EQ(build_endpoint_url("https://host/updates/latest.json", "1.0.3"),
            "https://host/updates/latest.json");
  // The version placeholder appears twice, so replacing just the first one would fail. Target and
  // arch are the two halves that platform_key() joins with a hyphen.
  EXPECT_EQ(
      build_endpoint_url("https://host/{{target}}/{{arch}}/{{current_version}}?v={{current_version}}",
                       "1.0.3"),
      "https://host/windows/x86_64/1.0.3?v=1.0.3");
  EXPECT_EQ(platform_key(), "windows-x86_64");
}

// When a platforms object is present, its entry supplies url, signature and the elevated flag, and
// the top-level ones are ignored. Optional fields set to null count as absent. A name stands in
// for the version only when no version is given.
TEST(ManifestTest, ReadsValidManifests) {
  struct Case {
    const char* name;
    const char* json;
    const char* version;
    std::optional<std::string> notes;
    const char* url;
    const char* signature;
    bool elevated;
  } cases[] = {
      {"top-level fields", R"({"version":"1.0.4","notes":"Fixes","pub_date":"2024-05-01T12:30:00Z",
                               "url":"https://h/p.zip","signature":"c2ln"})",
       "1.0.4", "Fixes", "https://h/p.zip", "c2ln", false},
      {"leading v characters", R"({"version":"vv1.0.4","url":"https://h/p","signature":"s"})",
       "1.0.4", std::nullopt, "https://h/p", "s", false},
      {"name instead of version", R"({"name":"v2.0.0-beta.1","url":"https://h/p","signature":"s"})",
       "2.0.0-beta.1", std::nullopt, "https://h/p", "s", false},
      {"version wins over name",
       R"({"version":"1.0.5","name":"9.9.9","url":"https://h/p","signature":"s"})", "1.0.5",
       std::nullopt, "https://h/p", "s", false},
      {"null optional fields",
       R"({"version":"1.0.4","notes":null,"pub_date":null,"url":"https://h/p",
                                  "signature":"s","with_elevated_task":null})",
       "1.0.4", std::nullopt, "https://h/p", "s", false},
      {"elevated task at top level",
       R"({"version":"1.0.4","url":"https://h/p","signature":"s","with_elevated_task":true})",
       "1.0.4", std::nullopt, "https://h/p", "s", true},
      {"platforms alone decide", R"({"version":"1.0.4","url":"https://h/top","signature":"top",
          "platforms":{"linux-x86_64":{"url":"https://h/l","signature":"l"},
                       "windows-x86_64":{"url":"https://h/w.msi","signature":"w","with_elevated_task":true}}})",
       "1.0.4", std::nullopt, "https://h/w.msi", "w", true},
      {"offset date",
       R"({"version":"1.0.4","pub_date":"2024-02-29T23:59:60.123+03:00","url":"https://h/p",
                          "signature":"s"})",
       "1.0.4", std::nullopt, "https://h/p", "s", false},
  };
  for (const auto& c : cases) {
    auto m = read_manifest(c.json, kKey);
    // Asserted, not just expected, because the lines below read through m. The error is streamed
    // only when the check fails, so error() is not called on a good result.
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().message;
    // Both the kept text and the parsed version must have lost the leading letters: "vv1.0.4" is
    // expected as 1.0.4 in each. The publication date has no check here; its rows only have to be
    // accepted.
    EXPECT_EQ(m->version_text, c.version) << c.name;
    EXPECT_EQ(m->version.to_string(), c.version) << c.name;
    EXPECT_EQ(m->notes, c.notes) << c.name;
    EXPECT_EQ(m->url, c.url) << c.name;
    EXPECT_EQ(m->signature, c.signature) << c.name;
    EXPECT_EQ(m->with_elevated_task, c.elevated) << c.name;
  }
}

// The first row shows that there is no fallback: once platforms is present without the wanted key,
// a complete top-level url and signature do not help.
TEST(ManifestTest, RefusalsCarryTheirExactText) {
  struct Case {
    const char* name;
    const char* json;
    const char* message;
  } cases[] = {
      {"platforms without the windows entry, top-level present",
       R"({"version":"1.0.4","url":"https://h/p","signature":"s",
           "platforms":{"linux-x86_64":{"url":"https://h/l","signature":"l"}}})",
       "the platform `windows-x86_64` was not found on the response `platforms` object"},
      {"no url", R"({"version":"1.0.4","signature":"s"})",
       "the `url` field was not set on the updater response"},
      {"no signature", R"({"version":"1.0.4","url":"https://h/p"})",
       "the `signature` field was not set on the updater response"},
      {"pub_date not a date",
       R"({"version":"1.0.4","pub_date":"yesterday","url":"https://h/p","signature":"s"})",
       "invalid value for `pub_date`: input contains invalid characters"},
      {"pub_date without zone",
       R"({"version":"1.0.4","pub_date":"2024-05-01T12:30:00","url":"https://h/p",
                                    "signature":"s"})",
       "invalid value for `pub_date`: premature end of input"},
      {"pub_date out of range",
       R"({"version":"1.0.4","pub_date":"2023-02-29T00:00:00Z","url":"https://h/p",
                                    "signature":"s"})",
       "invalid value for `pub_date`: input is out of range"},
      {"no version", R"({"url":"https://h/p","signature":"s"})",
       "the `version` field was not set on the updater response"},
      {"bad version", R"({"version":"1.0","url":"https://h/p","signature":"s"})",
       "invalid value for `version`: expected major.minor.patch in \"1.0\""},
      {"version not a string", R"({"version":4,"url":"https://h/p","signature":"s"})",
       "invalid type for `version`: expected a string"},
      {"url not a URL", R"({"version":"1.0.4","url":"not a url","signature":"s"})",
       "invalid value for `url`: not a URL"},
      {"elevated not a boolean",
       R"({"version":"1.0.4","url":"https://h/p","signature":"s","with_elevated_task":"yes"})",
       "invalid type for `with_elevated_task`: expected a boolean"},
      {"entry without url",
       R"({"version":"1.0.4","platforms":{"windows-x86_64":{"signature":"w"}}})",
       "the `url` field was not set on the platform `windows-x86_64`"},
      {"not JSON", "<html>", "Could not fetch a valid release JSON from the remote"},
      {"not an object", "[1,2]", "Could not fetch a valid release JSON from the remote"},
  };
  // Each document has a single fault, so the expected text does not depend on the order in which
  // the fields are checked. The texts are compared whole, so rewording a message means changing
  // its row.
  for (const auto& c : cases) {
    auto m = read_manifest(c.json, kKey);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().message, c.message) << c.name;
  }
}

// The separator may be T, t or a blank, and a second of 60 is accepted. 2000 is a leap year, but
// 1900 is not, being divisible by 100 and not by 400, so its 29 February is out of range.
TEST(Rfc3339Test, Table) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"2024-05-01T12:30:00Z", nullptr},
      {"2024-05-01t12:30:00z", nullptr},
      {"2024-05-01 12:30:00Z", nullptr},
      {"2024-05-01T12:30:00.000001-07:30", nullptr},
      {"2000-02-29T00:00:00Z", nullptr},
      {"2016-12-31T23:59:60Z", nullptr},
      {"1900-02-29T00:00:00Z", "input is out of range"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-04-31T00:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:30:00+24:00", "input is out of range"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T12:30:00.Z", "input contains invalid characters"},
      {"2024-5-01T12:30:00Z", "input contains invalid characters"},
      {"2024-05-01T12:30:00Z ", "trailing input"},
      {"2024-05-01T12:30:00+0300", "input contains invalid characters"},
  };
  // The messages separate shape from value. "2024-5-01" has a hyphen where the second month digit
  // belongs, so it is an invalid character, while month 13 has the right shape and is out of
  // range. Text that stops early and text left over after a full date have messages of their own.
  for (const auto& c : cases) {
    auto r = check_rfc3339(c.text);
    // The null case is taken first, so c.error is compared as text only when there is one.
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace ulmaren::update
