#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "update/semver.hpp"

namespace ulmaren::update {

// What the update endpoint offers, reduced to the entry for this platform.
struct Manifest {
  Version version;
  std::string version_text;  // as offered, leading "v"s removed; what the dialog shows
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package
  std::string signature;  // base64 of the minisign signature file
  bool with_elevated_task = false;
};

// Reads the endpoint's JSON answer. `platform_key` is the `platforms` entry
// that applies ("windows-x86_64"). Absent optional fields and JSON nulls are
// the same thing.
Result<Manifest> read_manifest(std::string_view json, std::string_view platform_key);

}  // namespace ulmaren::update
