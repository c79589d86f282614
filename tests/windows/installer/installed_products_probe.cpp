// Prints what the Windows Installer knows of the installed versions of the
// product with the given upgrade code, one JSON object per version in an
// array: its product code, name, version, publisher, icon and uninstall
// command, as the installed programs list shows them.
//
//   ulmaren_installed_products_probe {UPGRADE-CODE}

#include <windows.h>
#include <msi.h>

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::string product_info(const wchar_t* product, const wchar_t* property) {
  wchar_t value[1024];
  DWORD size = sizeof value / sizeof value[0];
  if (::MsiGetProductInfoW(product, property, value, &size) != ERROR_SUCCESS) return {};
  return utf8(value);
}

// The uninstall entry is the current user's for a per-user package; Wine
// keeps every entry under the machine's key.
std::string uninstall_command(const std::wstring& product) {
  const std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + product;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    wchar_t value[1024];
    DWORD size = sizeof value;
    if (::RegGetValueW(root, key.c_str(), L"UninstallString", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, value,
                       &size) == ERROR_SUCCESS)
      return utf8(value);
  }
  return {};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::cerr << "usage: ulmaren_installed_products_probe {UPGRADE-CODE}\n";
    return 2;
  }
  nlohmann::json products = nlohmann::json::array();
  wchar_t product[39];
  for (DWORD i = 0; ::MsiEnumRelatedProductsW(argv[1], 0, i, product) == ERROR_SUCCESS; ++i) {
    products.push_back({
        {"product_code", utf8(product)},
        {"name", product_info(product, L"InstalledProductName")},
        {"version", product_info(product, L"VersionString")},
        {"publisher", product_info(product, L"Publisher")},
        {"icon", product_info(product, L"ProductIcon")},
        {"uninstall", uninstall_command(product)},
    });
  }
  std::cout << products.dump() << std::endl;
  return 0;
}
