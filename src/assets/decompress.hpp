#pragma once

#include <string>

#include "assets/asset_table.hpp"

namespace ulmaren::assets {

// Decodes `entry` into `body`, sized to the entry's recorded length. False when
// the stream is not valid brotli or does not decode to exactly that length.
bool decompress_entry(const AssetEntry& entry, std::string& body);

}  // namespace ulmaren::assets
