#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ulmaren::update {

// A semantic version (major.minor.patch[-pre.release][+build]). Build metadata
// is kept for display but never takes part in a comparison.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers, in order
  std::string build;

  std::string to_string() const;
};

// Strict reading: three numbers without leading zeros, identifiers of
// [0-9A-Za-z-], numeric pre-release identifiers without leading zeros.
Result<Version> parse_version(std::string_view text);

// Precedence: numbers first, then a version with a pre-release part is lower
// than the same version without; pre-release identifiers compare one by one,
// numeric ones numerically and below alphanumeric ones, and a shorter list
// that is a prefix of a longer one is lower.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace ulmaren::update
