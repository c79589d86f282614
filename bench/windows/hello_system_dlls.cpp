// A second baseline of the Windows start-up benchmark: the minimal program
// again, importing the system DLLs that ulmaren.exe loads only on their first
// call (user32, whose start connects to the display, shell32, ole32, crypt32,
// winhttp), so that what it would cost to load them with the process is
// measured apart from the shell's own work.
#include <windows.h>
#include <shlobj.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <cstdio>

int main(int argc, char**) {
  // Never true: the calls only make the imports.
  if (argc < 0) {
    ::MessageBoxW(nullptr, L"", L"", 0);
    ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, nullptr);
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ::CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
    ::WinHttpOpen(nullptr, 0, nullptr, nullptr, 0);
  }
  std::fputs("hello\n", stdout);
  return 0;
}
