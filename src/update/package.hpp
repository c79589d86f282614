#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace ulmaren::update {

enum class PackageKind { kZip, kExecutable, kWindowsInstaller };

// Tells the package kind by its first bytes; anything unknown is refused.
Result<PackageKind> detect_package_kind(std::string_view bytes);

// The installer kind a file name stands for ("exe" or "msi", any letter
// case, as Windows sees them); nullopt-like failure for any other file.
enum class InstallerKind { kExe, kMsi };
std::optional<InstallerKind> installer_kind_of(const std::filesystem::path& file);

}  // namespace ulmaren::update
