// Hands a Windows Installer package to msiexec exactly as an accepted update
// does, through the program's own installer code and launcher:
//
//   ulmaren_msi_update_probe PACKAGE.msi ARGS.json
//
// ARGS.json holds the program arguments (a JSON array of UTF-8 strings) that
// the installed program must be started with again. Exits once msiexec has
// been started, with status 0.

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/path_text.hpp"
#include "platform/installer_launcher.hpp"
#include "update/installer.hpp"
#include "update/package.hpp"

namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  namespace update = ulmaren::update;
  if (argc != 3) {
    std::cerr << "usage: ulmaren_msi_update_probe PACKAGE.msi ARGS.json\n";
    return 2;
  }
  const std::string package = read_all(argv[1]);
  update::InstallRequest request;
  request.kind = update::PackageKind::kWindowsInstaller;
  request.package = package;
  request.program.args = nlohmann::json::parse(read_all(argv[2])).get<std::vector<std::string>>();
  if (const char* root = std::getenv("SYSTEMROOT")) request.program.system_root = root;
  request.program.executable = ulmaren::path_from_utf8("ulmaren.exe");
  request.temp_parent = std::filesystem::temp_directory_path();

  auto launcher = ulmaren::platform::make_installer_launcher();
  auto installed = update::install(request, *launcher);
  if (!installed) {
    std::cerr << installed.error().message << '\n';
    return 1;
  }
  return *installed == update::InstallOutcome::kInstallerStarted ? 0 : 1;
}
