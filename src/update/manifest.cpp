/*
 * Turns the update endpoint's JSON text into a Manifest, stopping at the first field that is
 * missing, mistyped or malformed. read_manifest checks the version, the notes and the date in that
 * order, then takes the download from the entry for the platform or, when there is no `platforms`,
 * from the top level. Both readers return the same Download record, so the steps after them do not
 * depend on the layout. The signature is only required to be a string here, and nothing is fetched
 * or verified.
 */
#include "update/manifest.hpp"

#include <nlohmann/json.hpp>

#include "update/rfc3339.hpp"
#include "update/url_syntax.hpp"

namespace ulmaren::update {
namespace {

using nlohmann::json;

constexpr std::string_view kNoReleaseJson = "Could not fetch a valid release JSON from the remote";

// Returns a pointer into `object`, valid as long as that value lives unchanged. Treating null like
// a missing key here gives all the callers the same rule.
const json* member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Error wrong_type(std::string_view field, std::string_view expected) {
  return make_error("invalid type for `" + std::string(field) + "`: expected " +
                   std::string(expected));
}

// Has three outcomes: an error for a wrong type, an empty optional for an absent field, or the
// string. Callers must test the Result before the optional inside it.
Result<std::optional<std::string>> optional_string(const json& object, const char* name) {
  const json* value = member(object, name);
  if (value == nullptr) return std::optional<std::string>{};
  if (!value->is_string()) return wrong_type(name, "a string");
  return std::optional<std::string>(value->get<std::string>());
}

Result<bool> optional_bool(const json& object, const char* name) {
  const json* value = member(object, name);
  // An absent flag means false, while a string such as "true" is an error and is not converted.
  if (value == nullptr) return false;
  if (!value->is_boolean()) return wrong_type(name, "a boolean");
  return value->get<bool>();
}

// Puts the field's name in front of the checker's message and passes its cause on unchanged.
Result<void> check_url(const std::string& text, std::string_view field) {
  if (auto ok = check_url_syntax(text); !ok) {
    return make_error("invalid value for `" + std::string(field) + "`: " + ok.error().message,
                      ok.error().cause);
  }
  return {};
}

struct Download {
  std::string url;
  std::string signature;
  bool with_elevated_task = false;
};

Result<Download> read_platform_entry(const json& platforms, std::string_view key) {
  if (!platforms.is_object()) return wrong_type("platforms", "an object");
  // Uses find rather than member(), so a key that is present but null gets past the "not found"
  // error and is reported as not being an object.
  auto it = platforms.find(std::string(key));
  if (it == platforms.end()) {
    return make_error("the platform `" + std::string(key) +
                     "` was not found on the response `platforms` object");
  }
  const json& entry = *it;
  if (!entry.is_object())
    return wrong_type(std::string("platforms.") + std::string(key), "an object");

  Download download;
  const json* url = member(entry, "url");
  if (url == nullptr)
    return make_error("the `url` field was not set on the platform `" + std::string(key) + "`");
  if (!url->is_string()) return wrong_type("url", "a string");
  download.url = url->get<std::string>();
  const json* signature = member(entry, "signature");
  if (signature == nullptr) {
    return make_error("the `signature` field was not set on the platform `" + std::string(key) +
                     "`");
  }
  if (!signature->is_string()) return wrong_type("signature", "a string");
  download.signature = signature->get<std::string>();
  auto elevated = optional_bool(entry, "with_elevated_task");
  if (!elevated) return elevated.error();
  download.with_elevated_task = *elevated;
  return download;
}

// Applies the same field rules as read_platform_entry, but its messages name the response instead
// of a platform. A change to the accepted fields belongs in both.
Result<Download> read_top_level_download(const json& root) {
  Download download;
  const json* url = member(root, "url");
  if (url == nullptr) return make_error("the `url` field was not set on the updater response");
  if (!url->is_string()) return wrong_type("url", "a string");
  download.url = url->get<std::string>();
  const json* signature = member(root, "signature");
  if (signature == nullptr)
    return make_error("the `signature` field was not set on the updater response");
  if (!signature->is_string()) return wrong_type("signature", "a string");
  download.signature = signature->get<std::string>();
  auto elevated = optional_bool(root, "with_elevated_task");
  if (!elevated) return elevated.error();
  download.with_elevated_task = *elevated;
  return download;
}

}  // namespace

Result<Manifest> read_manifest(std::string_view text, std::string_view platform_key) {
  // With exceptions off, malformed text gives a discarded value, which has to be tested before
  // anything else touches `root`.
  json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return make_error(std::string(kNoReleaseJson), "the answer is not JSON");
  if (!root.is_object())
    return make_error(std::string(kNoReleaseJson), "the answer is not a JSON object");

  Manifest manifest;

  const json* version = member(root, "version");
  const char* version_field = "version";
  // A null `version` falls back to `name` as well, but one of the wrong type does not: it fails
  // below. version_field follows the choice so that the type error names the field that was read.
  if (version == nullptr) {
    version = member(root, "name");
    version_field = "name";
  }
  if (version == nullptr)
    return make_error("the `version` field was not set on the updater response");
  if (!version->is_string()) return wrong_type(version_field, "a string");
  std::string version_text = version->get<std::string>();
  // Removes every leading "v": "vv1.2.0" becomes "1.2.0". For a text of nothing but "v"s the
  // search returns npos, the whole text is erased, and parse_version gets an empty string.
  version_text.erase(0, version_text.find_first_not_of('v'));
  auto parsed = parse_version(version_text);
  if (!parsed) return make_error("invalid value for `version`: " + parsed.error().message);
  manifest.version = std::move(parsed.value());
  manifest.version_text = std::move(version_text);

  auto notes = optional_string(root, "notes");
  if (!notes) return notes.error();
  manifest.notes = std::move(notes.value());

  auto pub_date = optional_string(root, "pub_date");
  if (!pub_date) return pub_date.error();
  if (pub_date->has_value()) {
    // The first * opens the Result, the second the optional. The date is only checked; the
    // manifest keeps the text as it was sent.
    if (auto ok = check_rfc3339(**pub_date); !ok) {
      return make_error("invalid value for `pub_date`: " + ok.error().message);
    }
  }
  manifest.pub_date = std::move(pub_date.value());

  // With `platforms` the top-level download fields are not looked at at all.
  const json* platforms = member(root, "platforms");
  // The choice is final: when `platforms` lacks this key the result is an error, even if a
  // top-level `url` is present.
  auto download = platforms != nullptr ? read_platform_entry(*platforms, platform_key)
                                       : read_top_level_download(root);
  if (!download) return download.error();
  // Runs on the chosen download only, so a malformed URL under another platform's key does not
  // fail this one.
  if (auto ok = check_url(download->url, "url"); !ok) return ok.error();
  manifest.url = std::move(download->url);
  manifest.signature = std::move(download->signature);
  manifest.with_elevated_task = download->with_elevated_task;
  return manifest;
}

}  // namespace ulmaren::update
