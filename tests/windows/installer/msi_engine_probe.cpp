// Installs a package through the Windows Installer engine itself
// (MsiInstallProduct), with the AUTOLAUNCHAPP and LAUNCHAPPARGS properties
// exactly as an update writes them on msiexec's command line, which is what
// Windows' msiexec hands the engine:
//
//   ulmaren_msi_engine_probe PACKAGE.msi ARGS.json
//
// Wine's msiexec cannot stand in for Windows' here: its own command-line
// splitter drops every double quote before the engine sees the properties,
// so arguments with blanks or quotes cannot reach a package through it.
// Exits with the engine's status.

#include <windows.h>
#include <msi.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/installer.hpp"

namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::wstring wide(const std::string& text) {
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
  if (size > 1) ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::cerr << "usage: ulmaren_msi_engine_probe PACKAGE.msi ARGS.json\n";
    return 2;
  }
  const auto args = nlohmann::json::parse(read_all(argv[2])).get<std::vector<std::string>>();
  const std::wstring properties =
      L"AUTOLAUNCHAPP=True " + wide(ulmaren::update::launch_app_args_property(args));
  ::MsiSetInternalUI(INSTALLUILEVEL_BASIC, nullptr);
  return static_cast<int>(::MsiInstallProductW(argv[1], properties.c_str()));
}
