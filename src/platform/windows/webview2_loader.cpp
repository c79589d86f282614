#include "platform/windows/webview2_loader.hpp"

#include <string>

#include "platform/web_view_host.hpp"
#include "platform/windows/com_support.hpp"

namespace ulmaren::platform {
namespace windows {

namespace {

Result<WebView2Loader> find_webview2() {
  using GetVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
  std::wstring exe(MAX_PATH, L'\0');
  DWORD length = 0;
  while ((length = ::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()))) == exe.size()) {
    exe.resize(exe.size() * 2);
  }
  exe.resize(length);
  const std::wstring dll = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"WebView2Loader.dll";
  HMODULE module = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    return make_error("cannot load WebView2Loader.dll beside the program: " + system_message(::GetLastError()));
  }
  WebView2Loader loader;
  loader.create_environment = reinterpret_cast<WebView2Loader::CreateEnvironment>(
      reinterpret_cast<void*>(::GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  const auto get_version = reinterpret_cast<GetVersion>(
      reinterpret_cast<void*>(::GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
  if (loader.create_environment == nullptr || get_version == nullptr) {
    return make_error("WebView2Loader.dll lacks the functions the program needs");
  }
  // Freed by hand rather than through CoString: freeing loads ole32, which a
  // start that ends here never needs.
  LPWSTR version = nullptr;
  const HRESULT found = get_version(nullptr, &version);
  if (FAILED(found) || version == nullptr) return make_error("the Microsoft Edge WebView2 Runtime is not installed");
  ::CoTaskMemFree(version);
  return loader;
}

}  // namespace

// The start asks twice, before the profile is claimed and when the web view
// is made; the runtime's search (registry, folders) is done once.
Result<WebView2Loader> load_webview2() {
  static const Result<WebView2Loader> found = find_webview2();
  return found;
}

}  // namespace windows

Result<void> check_web_view_installed() {
  if (auto loader = windows::load_webview2(); !loader) return loader.error();
  return {};
}

}  // namespace ulmaren::platform
