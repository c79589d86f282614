// Writes the arguments it was started with, as CommandLineToArgvW splits its
// command line, to the file named by ULMAREN_ARGV_RECORD: a JSON array of
// UTF-8 strings, without the program's own name. The file appears whole
// (written beside it, then renamed), so a test can wait for it. Exits with
// the number of arguments.

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "utf8_text.hpp"

using ulmaren::windows_test::utf8;

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args == nullptr) return -1;
  nlohmann::json recorded = nlohmann::json::array();
  for (int i = 1; i < count; ++i) recorded.push_back(utf8(args[i]));
  ::LocalFree(args);

  wchar_t target[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableW(L"ULMAREN_ARGV_RECORD", target, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return -1;
  const std::wstring partial = std::wstring(target) + L".partial";
  FILE* out = ::_wfopen(partial.c_str(), L"wb");
  if (out == nullptr) return -1;
  const std::string text = recorded.dump();
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  ::MoveFileExW(partial.c_str(), target, MOVEFILE_REPLACE_EXISTING);
  return count - 1;
}
