#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ulmaren::assets {

// One page file as the build stored it: brotli-compressed bytes under its path key.
struct AssetEntry {
  std::string_view key;  // always begins with "/"
  std::span<const std::uint8_t> compressed;
  // The exact decompressed length. Serving decompresses straight into a body of
  // this size; an entry whose stream does not decode to exactly this many bytes
  // is corrupt and counts as absent.
  std::size_t size = 0;
};

// The hashes the content security policy needs for one HTML file: the standard
// base64 of the SHA-256 of the text of each of its script elements, in order.
struct HtmlScriptHashes {
  std::string_view html_key;
  std::span<const std::string_view> inline_script_hashes;
};

// The read-only table compiled into the executable. Tests build their own
// tables (missing index.html, corrupt entries) and pass them in.
struct AssetTable {
  std::span<const AssetEntry> entries;
  // SHA-256 (standard base64) of /main.js, /noisegate-worklet.js and
  // /rnnoise-worklet.js, in that order.
  std::span<const std::string_view> script_file_hashes;
  std::span<const HtmlScriptHashes> html_hashes;
};

// Larger entries are refused as corrupt rather than trusted with an allocation;
// the page files are a few hundred kilobytes at most.
inline constexpr std::size_t kMaxAssetSize = std::size_t{64} << 20;

// The table generated at build time from the page files.
const AssetTable& embedded_asset_table();

}  // namespace ulmaren::assets
