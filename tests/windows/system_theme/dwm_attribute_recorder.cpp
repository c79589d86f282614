// Windows' dwmapi.dll as far as the program uses it, for tests only: Wine's
// never draws a title bar dark, so nothing on screen tells whether the
// program asked for one. The window group of web_view_host_test.mjs puts this
// DLL in its Wine prefix's system32 as dwmapi.dll and makes ulmaren.exe load
// it in place of Wine's own.
//
// Each DwmSetWindowAttribute appends one JSON line to the file named by
// ULMAREN_DWM_RECORD (a Windows path; without it nothing is recorded):
//   {"window": "0x...", "class": name, "visible": bool, "attribute": n,
//    "size": bytes, "value": the DWORD given, when it is one}
// and returns S_OK, as Windows does for an attribute it knows.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "utf8_text.hpp"

namespace {

using ulmaren::windows_test::utf8;

std::string hex(const void* pointer) {
  char text[2 + 2 * sizeof(void*) + 1];
  std::snprintf(text, sizeof text, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
  return text;
}

// Opened for each line and closed again, so that the test reads every line
// as soon as the call that made it has returned.
void record(const nlohmann::json& line) {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableW(L"ULMAREN_DWM_RECORD", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  HANDLE file = ::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text =
      line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT WINAPI
    DwmSetWindowAttribute(HWND window, DWORD attribute, LPCVOID value, DWORD size) {
  wchar_t type[256] = L"";
  ::GetClassNameW(window, type, 256);
  nlohmann::json line = {{"window", hex(window)},
                         {"class", utf8(type)},
                         {"visible", ::IsWindowVisible(window) != FALSE},
                         {"attribute", attribute},
                         {"size", size}};
  if (value != nullptr && size == sizeof(DWORD)) {
    DWORD given = 0;
    std::memcpy(&given, value, sizeof given);
    line["value"] = given;
  }
  record(line);
  return S_OK;
}
