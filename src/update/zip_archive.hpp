#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ulmaren::update {

struct ExtractLimits {
  std::uint64_t max_total_bytes = std::uint64_t{2} << 30;  // a zip bomb stops here
  std::size_t max_entries = 10000;
};

// Extracts a ZIP archive held in memory into `destination`, an existing empty
// directory. Every entry name is checked before anything is written: an
// absolute name, a ".." component, a backslash or drive letter, a symbolic
// link or any other special file refuses the whole archive, so nothing can
// land outside `destination`; so does a name Windows would alter (a device
// name such as "nul.txt", a component ending in a dot or space), on every
// platform. Returns the regular files directly inside
// `destination`, in the archive's own order.
Result<std::vector<std::filesystem::path>> extract_archive(std::string_view bytes,
                                                          const std::filesystem::path& destination,
                                                          const ExtractLimits& limits = {});

}  // namespace ulmaren::update
