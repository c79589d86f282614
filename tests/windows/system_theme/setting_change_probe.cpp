// What Windows does when the member switches between light and dark apps in
// Settings, for the title-bar test under Wine: it writes the choice to the
// user's registry and tells every top-level window with WM_SETTINGCHANGE,
// lParam "ImmersiveColorSet". Each argument pair is one action, in order:
//
//   apps dark | light | absent   HKCU\...\Personalize\AppsUseLightTheme = 0, 1,
//                                or no value (as before Windows 10 1809)
//   broadcast TEXT               WM_SETTINGCHANGE to every top-level window,
//                                lParam TEXT; "-" for a null lParam (a
//                                SystemParametersInfo change)
//   close CLASS                  the close button of the window of that class
//
// A broadcast returns once every window has handled it, so what the program
// did about it is on record when this program ends. Ends with status 1 and a
// line on standard error at the first action that fails.

#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

constexpr wchar_t kPersonalize[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

bool set_apps_theme(const wchar_t* choice) {
  LSTATUS status;
  if (std::wcscmp(choice, L"absent") == 0) {
    status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme");
    if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
  } else if (std::wcscmp(choice, L"dark") == 0 || std::wcscmp(choice, L"light") == 0) {
    const DWORD light = choice[0] == L'l' ? 1 : 0;
    status = ::RegSetKeyValueW(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", REG_DWORD,
                               &light, sizeof light);
  } else {
    std::fwprintf(stderr, L"setting_change_probe: apps takes dark, light or absent, not %ls\n",
                  choice);
    return false;
  }
  if (status != ERROR_SUCCESS)
    std::fwprintf(stderr, L"setting_change_probe: registry status %ld\n", status);
  return status == ERROR_SUCCESS;
}

bool broadcast(const wchar_t* text) {
  const LPARAM lparam = std::wcscmp(text, L"-") == 0 ? 0 : reinterpret_cast<LPARAM>(text);
  DWORD_PTR result = 0;
  if (::SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, lparam, SMTO_ABORTIFHUNG, 10000,
                            &result) == 0) {
    std::fwprintf(stderr, L"setting_change_probe: the broadcast failed: %lu\n", ::GetLastError());
    return false;
  }
  return true;
}

bool close(const wchar_t* type) {
  HWND window = ::FindWindowW(type, nullptr);
  if (window == nullptr) {
    std::fwprintf(stderr, L"setting_change_probe: no window of class %ls\n", type);
    return false;
  }
  return ::PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0) != FALSE;
}

}  // namespace

int wmain(int count, wchar_t** args) {
  for (int i = 1; i < count; i += 2) {
    if (i + 1 >= count) {
      std::fwprintf(stderr, L"setting_change_probe: %ls needs a value\n", args[i]);
      return 1;
    }
    const wchar_t* action = args[i];
    const wchar_t* value = args[i + 1];
    bool done;
    if (std::wcscmp(action, L"apps") == 0) {
      done = set_apps_theme(value);
    } else if (std::wcscmp(action, L"broadcast") == 0) {
      done = broadcast(value);
    } else if (std::wcscmp(action, L"close") == 0) {
      done = close(value);
    } else {
      std::fwprintf(stderr, L"setting_change_probe: unknown action %ls\n", action);
      done = false;
    }
    if (!done) return 1;
  }
  return 0;
}
