// What any program pays under Wine to make its first window, for the
// web-view benchmark's breakdown: COM's apartment on the thread (which makes
// a window of its own), a window class with an icon, and one hidden
// top-level window, which loads Wine's X11 driver, connects to the display
// and makes the X window. Built like ulmaren.exe (static runtimes, windowed).
#include <windows.h>
#include <objbase.h>

#include <cstdio>

int main() {
  if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = &::DefWindowProcW;
  type.hInstance = ::GetModuleHandleW(nullptr);
  type.hIcon = ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  type.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  type.lpszClassName = L"FirstWindow";
  if (!::RegisterClassExW(&type)) return 1;
  HWND window = ::CreateWindowExW(0, type.lpszClassName, L"first", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                  860, 640, nullptr, nullptr, type.hInstance, nullptr);
  if (window == nullptr) return 1;
  ::DestroyWindow(window);
  ::CoUninitialize();
  std::fputs("hello\n", stdout);
  return 0;
}
