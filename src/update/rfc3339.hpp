#pragma once

#include <string_view>

#include "common/result.hpp"

namespace ulmaren::update {

// Checks an RFC 3339 date-time ("2024-05-01T12:30:00Z", "...:00.5+03:00"):
// field widths, ranges (days per month with leap years, second 60 for a leap
// second) and the offset. The error names what is wrong with the text.
Result<void> check_rfc3339(std::string_view text);

}  // namespace ulmaren::update
