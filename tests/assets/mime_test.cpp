// Content sniffing of binary formats; text never decides.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/mime.hpp"
#include "test_support.hpp"

namespace ulmaren::assets {
namespace {

using testing::as_bytes;

// Feeds byte strings to sniff_binary_mime_type and mime_type and checks the type they report. One
// table holds the opening bytes of known binary formats, a second holds text and near misses that
// must give an empty result, and the last test adds a path to see when its extension decides. The
// small helpers build inputs: padded lengthens a head with filler, and with_at puts a signature at
// an offset.
std::string bytes(std::string_view text) { return std::string(text); }

// A head longer than `size` would be cut, since resize works both ways.
std::string padded(std::string head, std::size_t size = 300) {
  head.resize(size, 'x');
  return head;
}

// The text must end within `size`, or replace makes the result longer. with_at(257, "ustar") gives
// 600 bytes, blank except for 257 to 261.
std::string with_at(std::size_t offset, std::string_view text, std::size_t size = 600) {
  std::string out(size, ' ');
  out.replace(offset, text.size(), text);
  return out;
}

TEST(Sniffing, RecognisesWellKnownBinarySignatures) {
  using namespace std::string_literals;
  const struct {
    std::string name;
    // The s suffix keeps zero bytes inside a literal; a plain literal would end at the first one.
    // Some literals are split in two because a hex escape takes every hex digit that follows: in
    // "\x7FELF" the E would become part of the escape.
    std::string content;
    // Several formats share their first bytes and are told apart further in: RIFF by the word at
    // offset 8, ftyp files by the brand after it, and webm and matroska by the name near the end
    // of the sample.
    std::string mime;
  } cases[] = {
      {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
      {"png", "\x89PNG\r\n\x1A\n"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"gif87", "GIF87a"s, "image/gif"},
      {"gif89", "GIF89a"s, "image/gif"},
      {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"wav", "RIFF\x10\0\0\0WAVEfmt "s, "audio/wav"},
      {"avi", "RIFF\x10\0\0\0AVI LIST"s, "video/x-msvideo"},
      {"ico", "\0\0\x01\0\x01\0"s, "image/vnd.microsoft.icon"},
      {"bmp", padded("BM\x36\x10\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0"s), "image/bmp"},
      {"tiff le", "II*\0"s, "image/tiff"},
      {"tiff be", "MM\0*"s, "image/tiff"},
      {"pdf", "%PDF-1.7"s, "application/pdf"},
      {"zip", "PK\x03\x04"s, "application/zip"},
      {"empty zip", "PK\x05\x06"s, "application/zip"},
      {"gzip", "\x1F\x8B\x08\0"s, "application/gzip"},
      {"bzip2", "BZh91AY&SY"s, "application/x-bzip2"},
      {"xz", "\xFD" "7zXZ\0"s, "application/x-xz"},
      {"7z", "7z\xBC\xAF\x27\x1C"s, "application/x-7z-compressed"},
      {"zstd", "\x28\xB5\x2F\xFD"s, "application/zstd"},
      {"rar", "Rar!\x1A\x07\x01\0"s, "application/vnd.rar"},
      {"tar", with_at(257, "ustar"), "application/x-tar"},
      {"mp4", "\0\0\0\x18" "ftypisom"s, "video/mp4"},
      {"quicktime", "\0\0\0\x14" "ftypqt  "s, "video/quicktime"},
      {"m4a", "\0\0\0\x20" "ftypM4A "s, "audio/mp4"},
      {"avif", "\0\0\0\x1C" "ftypavif"s, "image/avif"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"matroska", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska"s, "video/x-matroska"},
      {"woff", "wOFF\0\x01\0\0"s, "font/woff"},
      {"woff2", "wOF2\0\x01\0\0"s, "font/woff2"},
      {"ttf", "\0\x01\0\0\0\x0F"s, "font/ttf"},
      {"otf", "OTTO\0\x0B"s, "font/otf"},
      {"ogg", "OggS\0\x02"s, "audio/ogg"},
      {"flac", "fLaC\0\0\0\x22"s, "audio/flac"},
      {"mp3 with id3", "ID3\x03\0\0"s, "audio/mpeg"},
      {"mp3 frame", "\xFF\xFB\x90\x64"s, "audio/mpeg"},
      {"aac", "\xFF\xF1\x50\x80"s, "audio/aac"},
      {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"aiff", "FORM\0\0\0\x10" "AIFFCOMM"s, "audio/aiff"},
      {"sqlite", "SQLite format 3\0"s, "application/vnd.sqlite3"},
      {"elf", "\x7F" "ELF\x02\x01"s, "application/x-elf"},
      {"psd", "8BPS\0\x01"s, "image/vnd.adobe.photoshop"},
      {"jxl", "\xFF\x0A\xFA"s, "image/jxl"},
      {"cab", "MSCF\0\0\0\0"s, "application/vnd.ms-cab-compressed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniff_binary_mime_type(as_bytes(c.content)), c.mime) << c.name;
  }
}

// An empty result means that no binary format was recognised. Many rows begin with the letters of
// a real signature, so matching those letters alone is not enough: "BMW drivers" starts like a
// bitmap and is padded to 300 bytes, the same length as the real bitmap sample above.
TEST(Sniffing, LeavesTextAndLookAlikesToTheExtension) {
  using namespace std::string_literals;
  const struct {
    std::string name;
    // The row for wasm cut short needs the s suffix: its first byte is zero, and a plain literal
    // would turn into the empty content of the first row.
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"html", "<!DOCTYPE html><html lang=\"ru\">"},
      {"script", "(()=>{console.log(1)})();"},
      {"css", ":root { --accent: #4dabf7; }"},
      {"json", "{\"a\":1}"},
      {"xml", "<?xml version=\"1.0\"?><svg/>"},
      {"utf-8 bom", "\xEF\xBB\xBFhello"},
      {"wasm cut short", "\0as"s},
      {"word starting BM", padded("BMW drivers")},
      {"word starting BZh", "BZh9 is a block size"},
      {"RIFF prose", "RIFFS are short musical phrases"},
      {"FORM prose", "FORMAL letters"},
      {"ftyp prose", "\"ftyp\" is a box"},
      {"fLaC prose", "fLaC is a codec"},
      {"png without its tail", "\x89PNG"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniff_binary_mime_type(as_bytes(c.content)), "") << c.name;
  }
}

TEST(Sniffing, ExtensionDecidesOnlyWhenNothingBinaryIsFound) {
  // The explicit length keeps the zero bytes; without it the string would be empty.
  const std::string wasm("\0asm\x01\0\0\0", 8);
  EXPECT_EQ(mime_type(as_bytes(wasm), "/rnnoise.wasm"), "application/wasm");
  EXPECT_EQ(mime_type(as_bytes(wasm), "/x.js"), "application/wasm");
  // An .svg name wins even over content that is recognised as binary.
  EXPECT_EQ(mime_type(as_bytes(wasm), "/x.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type(as_bytes(bytes("body{}")), "/x.css"), "text/css");
  // Text under a .wasm name is not labelled application/wasm, so the extension cannot claim that
  // type for content that lacks its signature.
  EXPECT_EQ(mime_type(as_bytes(bytes("body{}")), "/x.wasm"), "text/html");
}

}  // namespace
}  // namespace ulmaren::assets
