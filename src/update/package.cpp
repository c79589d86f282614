/*
 * Tells what an update consists of in two separate ways: by the leading bytes of a package held in
 * memory, and by the extension of a path. Neither confirms the other, since the first sees no name
 * and the second reads no content. Unknown bytes are an error, while an unknown extension is an
 * ordinary empty answer.
 */
#include "update/package.hpp"
#include "common/path_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace ulmaren::update {
namespace {

constexpr std::array<char, 8> kCompoundFile = {'\xD0', '\xCF', '\x11', '\xE0',
                                               '\xA1', '\xB1', '\x1A', '\xE1'};

}  // namespace

Result<PackageKind> detect_package_kind(std::string_view bytes) {
  // Local file header, empty archive (end of central directory) and spanned
  // archive markers all open a ZIP file.
  if (bytes.starts_with(std::string_view("PK\x03\x04", 4)) ||
      bytes.starts_with(std::string_view("PK\x05\x06", 4)) ||
      bytes.starts_with(std::string_view("PK\x07\x08", 4))) {
    return PackageKind::kZip;
  }
  if (bytes.starts_with("MZ")) return PackageKind::kExecutable;
  // The array has no terminating zero, so the view needs its explicit length. Input shorter than a
  // marker simply fails to match, and empty input ends in the error below.
  if (bytes.starts_with(std::string_view(kCompoundFile.data(), kCompoundFile.size()))) {
    return PackageKind::kWindowsInstaller;
  }
  return make_error(
      "invalid update package: neither a ZIP archive, an executable nor a Windows Installer "
      "package");
}

std::optional<InstallerKind> installer_kind_of(const std::filesystem::path& file) {
  std::string extension = utf8_of(file.extension());
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // UTF-8 bytes above 0x7F become where char is signed.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == ".exe") return InstallerKind::kExe;
  if (extension == ".msi") return InstallerKind::kMsi;
  return std::nullopt;
}

}  // namespace ulmaren::update
