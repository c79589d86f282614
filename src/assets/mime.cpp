/*
 * Picks a MIME type for an asset from its bytes first and from its path's extension second.
 * mime_type tries the flat signature table, then the formats whose headers need several fields
 * checked, and falls back to the extension only when both give an empty view. A path ending in
 * ".svg" skips the byte checks altogether. Nothing here keeps state or allocates: the results are
 * views of string literals, so they outlive the content and the path passed in.
 */
#include "assets/mime.hpp"

#include <array>
#include <cstddef>

namespace ulmaren::assets {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The size test comes first, so content shorter than offset plus signature, empty content
// included, is a plain mismatch and no index runs past the end.
bool has_at(Bytes content, std::size_t offset, std::string_view signature) {
  if (content.size() < offset + signature.size()) return false;
  for (std::size_t i = 0; i < signature.size(); ++i) {
    // char may be signed: without the cast a signature byte such as 0x89 would compare as a
    // negative number and never equal the unsigned content byte.
    if (content[offset + i] != static_cast<std::uint8_t>(signature[i])) return false;
  }
  return true;
}

// Does no bounds check, so the caller must have made sure that four bytes exist at offset. The
// bytes 28 00 00 00 give 40.
std::uint32_t read_le32(Bytes content, std::size_t offset) {
  return static_cast<std::uint32_t>(content[offset]) |
         static_cast<std::uint32_t>(content[offset + 1]) << 8 |
         static_cast<std::uint32_t>(content[offset + 2]) << 16 |
         static_cast<std::uint32_t>(content[offset + 3]) << 24;
}

// Same precondition as read_le32, but the most significant byte comes first: 00 00 00 18 gives 24.
std::uint32_t read_be32(Bytes content, std::size_t offset) {
  return static_cast<std::uint32_t>(content[offset]) << 24 |
         static_cast<std::uint32_t>(content[offset + 1]) << 16 |
         static_cast<std::uint32_t>(content[offset + 2]) << 8 |
         static_cast<std::uint32_t>(content[offset + 3]);
}

// Signatures that are unambiguous on their own: each either contains a byte that
// plain text never starts with, or is long enough that no page file begins with
// it by chance.
struct Signature {
  // Counted from the start of the content. Only tar has a nonzero one: its five bytes at 257 mean
  // that a match needs at least 262 bytes.
  std::size_t offset;
  std::string_view bytes;
  std::string_view mime_type;
};

using namespace std::string_view_literals;

// The sv suffix keeps each literal's full length, zero bytes included; taken as a plain C string,
// the first signature would be empty and match everything. Two literals are split after a hex
// escape because the next character, "7" or "E", is itself a hex digit and would be read as part
// of the escape.
constexpr std::array kSignatures{
    Signature{0, "\x00\x61\x73\x6D"sv, "application/wasm"},
    Signature{0, "\x89PNG\r\n\x1A\n"sv, "image/png"},
    Signature{0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    Signature{0, "GIF87a"sv, "image/gif"},
    Signature{0, "GIF89a"sv, "image/gif"},
    Signature{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    Signature{0, "\x00\x00\x02\x00"sv, "image/x-icon"},  // cursor
    Signature{0, "II*\x00"sv, "image/tiff"},
    Signature{0, "MM\x00*"sv, "image/tiff"},
    Signature{0, "\xFF\x0A"sv, "image/jxl"},
    Signature{0, "\x00\x00\x00\x0CJXL \r\n\x87\n"sv, "image/jxl"},
    Signature{0, "8BPS\x00\x01"sv, "image/vnd.adobe.photoshop"},
    Signature{0, "%PDF-"sv, "application/pdf"},
    Signature{0, "PK\x03\x04"sv, "application/zip"},
    Signature{0, "PK\x05\x06"sv, "application/zip"},
    Signature{0, "PK\x07\x08"sv, "application/zip"},
    Signature{0, "\x1F\x8B\x08"sv, "application/gzip"},
    Signature{0, "\xFD" "7zXZ\x00"sv, "application/x-xz"},
    Signature{0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    Signature{0, "\x28\xB5\x2F\xFD"sv, "application/zstd"},
    Signature{0, "Rar!\x1A\x07"sv, "application/vnd.rar"},
    Signature{0, "MSCF\x00\x00\x00\x00"sv, "application/vnd.ms-cab-compressed"},
    Signature{257, "ustar"sv, "application/x-tar"},
    Signature{0, "SQLite format 3\x00"sv, "application/vnd.sqlite3"},
    Signature{0, "\x7F" "ELF"sv, "application/x-elf"},
    Signature{0, "wOFF"sv, "font/woff"},
    Signature{0, "wOF2"sv, "font/woff2"},
    Signature{0, "\x00\x01\x00\x00\x00"sv, "font/ttf"},
    Signature{0, "OTTO\x00"sv, "font/otf"},
    Signature{0, "OggS\x00"sv, "audio/ogg"},
    Signature{0, "fLaC\x00"sv, "audio/flac"},
    Signature{0, "fLaC\x80"sv, "audio/flac"},
    Signature{0, "ID3\x02"sv, "audio/mpeg"},
    Signature{0, "ID3\x03"sv, "audio/mpeg"},
    Signature{0, "ID3\x04"sv, "audio/mpeg"},
    Signature{0, "\xFF\xFB"sv, "audio/mpeg"},
    Signature{0, "\xFF\xF3"sv, "audio/mpeg"},
    Signature{0, "\xFF\xF2"sv, "audio/mpeg"},
    Signature{0, "\xFF\xF1"sv, "audio/aac"},
    Signature{0, "\xFF\xF9"sv, "audio/aac"},
    Signature{0, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
};

// Formats whose magic is plain ASCII or too short by itself need a second look
// at the header, so that a text file starting with the same letters stays text.
std::string_view sniff_structured(Bytes content) {
  // The 12 bytes are the tag, a length and the form type at offset 8. An unlisted form type is not
  // an error; control just goes on to the checks below.
  if (has_at(content, 0, "RIFF") && content.size() >= 12) {
    if (has_at(content, 8, "WEBP")) return "image/webp";
    if (has_at(content, 8, "WAVE")) return "audio/wav";
    if (has_at(content, 8, "AVI ")) return "video/x-msvideo";
  }
  if (has_at(content, 0, "FORM") && content.size() >= 12) {
    if (has_at(content, 8, "AIFF") || has_at(content, 8, "AIFC")) return "audio/aiff";
  }
  // ISO base media (MP4 and relatives): a box size, then "ftyp" and the brand.
  if (content.size() >= 12 && has_at(content, 4, "ftyp") && read_be32(content, 0) >= 8) {
    // Only the brand at offset 8 is read, and one that is not listed here counts as plain MP4.
    if (has_at(content, 8, "avif") || has_at(content, 8, "avis")) return "image/avif";
    if (has_at(content, 8, "heic") || has_at(content, 8, "heix") || has_at(content, 8, "mif1")) {
      return "image/heic";
    }
    if (has_at(content, 8, "qt  ")) return "video/quicktime";
    if (has_at(content, 8, "M4A ")) return "audio/mp4";
    return "video/mp4";
  }
  // Matroska and WebM share the EBML header; WebM names itself in the doc type.
  if (has_at(content, 0, "\x1A\x45\xDF\xA3")) {
    // Instead of parsing EBML elements, this searches for the name behind the 4-byte magic and
    // within the first 64 bytes. With 64 bytes or more the last start tried is 60, so has_at never
    // looks beyond the limit.
    const std::size_t limit = content.size() < 64 ? content.size() : 64;
    for (std::size_t i = 4; i + 4 <= limit; ++i) {
      if (has_at(content, i, "webm")) return "video/webm";
    }
    return "video/x-matroska";
  }
  // "BM" alone starts ordinary words; a real bitmap has zero reserved fields and
  // one of the known DIB header sizes.
  if (has_at(content, 0, "BM") && content.size() >= 18 && read_le32(content, 6) == 0) {
    // The DIB header size sits right behind the 14-byte file header, so the 18 bytes required
    // above are just enough to read it.
    switch (read_le32(content, 14)) {
      case 12: case 40: case 52: case 56: case 64: case 108: case 124:
        return "image/bmp";
      default:
        break;
    }
  }
  // bzip2: "BZh", the block size digit and the first block's magic number.
  if (has_at(content, 0, "BZh") && content.size() >= 10 && content[3] >= '1' && content[3] <= '9' &&
      has_at(content, 4, "\x31\x41\x59\x26\x53\x59")) {
    return "application/x-bzip2";
  }
  // An empty view means unknown and sends mime_type on to the extension.
  return {};
}

}  // namespace

// The first matching table entry wins, and the structured checks see only content that no entry
// claimed.
std::string_view sniff_binary_mime_type(std::span<const std::uint8_t> content) {
  for (const Signature& signature : kSignatures) {
    if (has_at(content, signature.offset, signature.bytes)) return signature.mime_type;
  }
  return sniff_structured(content);
}

std::string_view mime_type_for_extension(std::string_view path) {
  // Only the last dot counts: "app.min.js" gives "js", while "a.b/readme" gives "b/readme", which
  // matches no entry and ends as text/html. A trailing dot gives an empty extension, since substr
  // accepts a start equal to the size.
  const std::size_t dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Extension {
    std::string_view ext;
    std::string_view mime_type;
  };
  static constexpr std::array kExtensions{
      Extension{"css", "text/css"},
      Extension{"less", "text/css"},
      Extension{"sass", "text/css"},
      Extension{"styl", "text/css"},
      Extension{"csv", "text/csv"},
      Extension{"html", "text/html"},
      Extension{"ico", "image/vnd.microsoft.icon"},
      Extension{"js", kScriptMimeType},
      Extension{"mjs", kScriptMimeType},
      Extension{"json", "application/json"},
      Extension{"jsonld", "application/ld+json"},
      Extension{"mp4", "video/mp4"},
      Extension{"bin", "application/octet-stream"},
      Extension{"rtf", "application/rtf"},
      Extension{"svg", "image/svg+xml"},
      Extension{"txt", "text/plain"},
  };
  // The comparison is exact and case-sensitive, so each spelling needs its own entry.
  for (const Extension& entry : kExtensions) {
    if (entry.ext == ext) return entry.mime_type;
  }
  return "text/html";
}

std::string_view mime_type(std::span<const std::uint8_t> content, std::string_view path) {
  if (!path.ends_with(".svg")) {
    const std::string_view sniffed = sniff_binary_mime_type(content);
    // A recognised signature overrides the extension: PNG bytes stored as "logo.txt" are
    // image/png.
    if (!sniffed.empty()) return sniffed;
  }
  return mime_type_for_extension(path);
}

}  // namespace ulmaren::assets
