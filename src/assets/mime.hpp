#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ulmaren::assets {

// The script MIME type of RFC 9239.
inline constexpr std::string_view kScriptMimeType = "text/javascript";

// The MIME type of a well-known binary format whose signature starts `content`,
// or an empty view when none matches. Text formats are never reported: the
// extension decides for them.
std::string_view sniff_binary_mime_type(std::span<const std::uint8_t> content);

// The MIME type for the extension of `path` (the part after its last "."; the
// whole path when it has none). Unknown extensions give "text/html".
std::string_view mime_type_for_extension(std::string_view path);

// Sniffing first, unless `path` ends with ".svg" (an SVG is XML text and must
// never be taken for something else), then the extension.
std::string_view mime_type(std::span<const std::uint8_t> content, std::string_view path);

}  // namespace ulmaren::assets
