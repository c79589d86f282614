#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ulmaren::platform {

// Strict conversions between UTF-8 and UTF-16: text that does not convert
// exactly (a broken or overlong UTF-8 sequence, an encoded surrogate, a lone
// surrogate in UTF-16) gives nullopt instead of replacement characters, so
// a value is either kept as it is or refused, never changed on the way.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

}  // namespace ulmaren::platform
