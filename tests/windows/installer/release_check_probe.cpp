// Checks a release as the program checks an update: reads the manifest,
// verifies the package against the manifest's signature with the given
// public key, and recognises the package's kind. Prints "accepted VERSION"
// and exits with 0, or prints the reason the update would be dropped and
// exits with 1.
//
//   ulmaren_release_check_probe MANIFEST.json PACKAGE PUBLIC_KEY_BASE64

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/package.hpp"

namespace {

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  namespace update = ulmaren::update;
  if (argc != 4) {
    std::cerr << "usage: ulmaren_release_check_probe MANIFEST.json PACKAGE PUBLIC_KEY_BASE64\n";
    return 2;
  }
  auto manifest = update::read_manifest(read_all(argv[1]), "windows-x86_64");
  if (!manifest) {
    std::cout << manifest.error().message << std::endl;
    return 1;
  }
  const std::string package = read_all(argv[2]);
  if (auto verified = update::minisign::verify_detached(argv[3], manifest->signature, package); !verified) {
    std::cout << verified.error().message << std::endl;
    return 1;
  }
  auto kind = update::detect_package_kind(package);
  if (!kind || *kind != update::PackageKind::kWindowsInstaller) {
    std::cout << "not a Windows Installer package" << std::endl;
    return 1;
  }
  std::cout << "accepted " << manifest->version_text << std::endl;
  return 0;
}
