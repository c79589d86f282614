#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ulmaren {

// Paths to and from the UTF-8 text the shell passes around. std::filesystem's
// narrow strings are UTF-8 on Linux but the ANSI code page on Windows, where
// they would mangle (or refuse) any name outside it.

inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace ulmaren
