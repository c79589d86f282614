/*
 * Builds the paths where the program keeps its data: the application's folder under the user's
 * local application data, and the web view's profile inside it. The application's own folders are
 * only named here, not created.
 */
#include "platform/windows/app_folders.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "platform/web_view_host.hpp"
#include "platform/windows/win_text.hpp"
#include "ulmaren/build_settings.hpp"

namespace ulmaren::platform {
namespace windows {

Result<std::filesystem::path> app_data_folder() {
  PWSTR folder = nullptr;
  const HRESULT found = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &folder);
  // The path copies the text before the shell's buffer is freed. A failed call and a null buffer
  // both leave it empty, so one check covers both.
  std::filesystem::path local = SUCCEEDED(found) && folder != nullptr ? std::filesystem::path(folder) : std::filesystem::path();
  ::CoTaskMemFree(folder);
  if (local.empty()) {
    return make_error("cannot find the local application data folder", system_message(static_cast<DWORD>(found)));
  }
  const auto name = to_wide(settings::kAppIdentifier);
  if (!name) return make_error("the application identifier is not valid text");
  return local / *name;
}

}  // namespace windows

Result<std::filesystem::path> default_profile_dir() {
  auto folder = windows::app_data_folder();
  if (!folder) return folder.error();
  return *folder / L"webview";
}

}  // namespace ulmaren::platform
