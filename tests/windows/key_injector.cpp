// Types one key as another program would, with SendInput: under Wine that is
// what a low-level keyboard hook of another process sees (X key events sent
// to other X windows are not).
//
//   ulmaren_key_injector [--focused-window] VIRTUAL_KEY EXTENDED(0|1) ACTION...
//
// With --focused-window it first shows a window of its own and gives it the
// focus, so that the keys go to another program than the one watching, and
// at the end prints {"focused": bool, "key_downs": N, "key_ups": N}: whether
// its window had the focus, and the key's first downs (not repeats) and ups
// that window received, for a test to see that the watcher took nothing.
//
// Actions, in order:
//   press        key down, then key up
//   down, up     the key down, left down; the key up
//   hold=MS      key down, repeated every 33 ms as a held key's auto-repeat
//                does, for MS milliseconds, then key up
//   sleep=MS     nothing for MS milliseconds
// For each first key down it prints one line, {"down_us": N}: microseconds
// since 1970 taken just before SendInput, for timing against the record of
// the program that received it.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr DWORD kRepeatMs = 33;
// How long the focused window waits for the keys it was sent.
constexpr DWORD kDeliveryLimitMs = 2000;

struct FocusedWindow {
  HWND window = nullptr;
  WORD key = 0;
  int downs = 0;
  int ups = 0;
};
FocusedWindow g_focused;

LRESULT CALLBACK focused_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  const bool repeat = (lparam & (1 << 30)) != 0;
  if ((message == WM_KEYDOWN || message == WM_SYSKEYDOWN) && wparam == g_focused.key && !repeat)
    ++g_focused.downs;
  if ((message == WM_KEYUP || message == WM_SYSKEYUP) && wparam == g_focused.key) ++g_focused.ups;
  if (message == WM_SYSKEYDOWN || message == WM_SYSKEYUP)
    return 0;  // no system menu from Alt or F10
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// Takes the window's messages for `ms`, or until it has had `ups` key-ups.
void pump(DWORD ms, int ups = -1) {
  for (const DWORD until = ::GetTickCount() + ms;
       static_cast<LONG>(until - ::GetTickCount()) > 0;) {
    if (ups >= 0 && g_focused.ups >= ups) return;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
}

bool show_focused_window(WORD key) {
  g_focused.key = key;
  WNDCLASSW type{};
  type.lpfnWndProc = &focused_procedure;
  type.hInstance = ::GetModuleHandleW(nullptr);
  type.lpszClassName = L"UlmarenKeyInjectorWindow";
  ::RegisterClassW(&type);
  g_focused.window =
      ::CreateWindowExW(0, type.lpszClassName, L"Another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                        100, 100, 300, 200, nullptr, nullptr, type.hInstance, nullptr);
  if (g_focused.window == nullptr) return false;
  ::SetForegroundWindow(g_focused.window);
  ::SetFocus(g_focused.window);
  for (int i = 0; i < 200 && ::GetForegroundWindow() != g_focused.window; ++i) pump(10);
  return ::GetForegroundWindow() == g_focused.window;
}

long long wall_us() {
  FILETIME now;
  ::GetSystemTimePreciseAsFileTime(&now);
  const unsigned long long ticks =
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<long long>(ticks / 10ULL) - 11644473600000000LL;
}

bool send_key(WORD key, bool extended, bool up) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = key;
  input.ki.wScan = static_cast<WORD>(::MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
  input.ki.dwFlags = (extended ? KEYEVENTF_EXTENDEDKEY : 0) | (up ? KEYEVENTF_KEYUP : 0);
  if (::SendInput(1, &input, sizeof input) == 1) return true;
  std::fprintf(stderr, "key injector: SendInput failed (%lu)\n", ::GetLastError());
  return false;
}

bool first_down(WORD key, bool extended) {
  const long long at = wall_us();
  if (!send_key(key, extended, false)) return false;
  std::printf("{\"down_us\": %lld}\n", at);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool own_window = argc > 1 && std::string(argv[1]) == "--focused-window";
  if (own_window) ++first;
  if (argc < first + 3) {
    std::fprintf(stderr, "usage: %s [--focused-window] VIRTUAL_KEY EXTENDED ACTION...\n", argv[0]);
    return 2;
  }
  const auto key = static_cast<WORD>(std::strtoul(argv[first], nullptr, 0));
  const bool extended = std::string(argv[first + 1]) == "1";
  const bool focused = own_window && show_focused_window(key);
  int presses = 0;
  for (int i = first + 2; i < argc; ++i) {
    const std::string action = argv[i];
    const auto value = [&action] {
      return static_cast<DWORD>(
          std::strtoul(action.substr(action.find('=') + 1).c_str(), nullptr, 10));
    };
    if (action == "press") {
      if (!first_down(key, extended) || !send_key(key, extended, true)) return 1;
      ++presses;
    } else if (action == "down") {
      if (!first_down(key, extended)) return 1;
    } else if (action == "up") {
      if (!send_key(key, extended, true)) return 1;
      ++presses;
    } else if (action.rfind("hold=", 0) == 0) {
      const DWORD until = ::GetTickCount() + value();
      if (!first_down(key, extended)) return 1;
      while (static_cast<LONG>(until - ::GetTickCount()) > 0) {
        pump(kRepeatMs);
        if (!send_key(key, extended, false)) return 1;
      }
      if (!send_key(key, extended, true)) return 1;
      ++presses;
    } else if (action.rfind("sleep=", 0) == 0) {
      pump(value());
    } else {
      std::fprintf(stderr, "key injector: unknown action %s\n", action.c_str());
      return 2;
    }
  }
  if (own_window) {
    pump(kDeliveryLimitMs, presses);
    std::printf("{\"focused\": %s, \"key_downs\": %d, \"key_ups\": %d}\n",
                focused ? "true" : "false", g_focused.downs, g_focused.ups);
  }
  return 0;
}
