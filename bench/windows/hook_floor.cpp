// The floor under the push-to-talk latency: what Wine takes to hand a key
// that another program injects with SendInput to a low-level keyboard hook
// that does nothing else. Takes COUNT key-downs of any key, then prints one
// line of microseconds since 1970 at which the hook saw each, as
// {"hook_us": [...]}. Prints "ready" once the hook is in place.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::vector<long long> g_seen;
std::size_t g_count = 1;

long long wall_us() {
  FILETIME now;
  ::GetSystemTimePreciseAsFileTime(&now);
  const unsigned long long ticks =
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<long long>(ticks / 10ULL) - 11644473600000000LL;
}

LRESULT CALLBACK hook(int code, WPARAM message, LPARAM event) {
  if (code == HC_ACTION && (message == WM_KEYDOWN || message == WM_SYSKEYDOWN)) {
    g_seen.push_back(wall_us());
    // The hook's call is no message: without one, GetMessage never returns.
    if (g_seen.size() == g_count) ::PostQuitMessage(0);
  }
  return ::CallNextHookEx(nullptr, code, message, event);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_count = std::strtoul(argv[1], nullptr, 10);
  HHOOK installed = ::SetWindowsHookExW(WH_KEYBOARD_LL, &hook, ::GetModuleHandleW(nullptr), 0);
  if (installed == nullptr) return 1;
  std::puts("ready");
  std::fflush(stdout);
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
  ::UnhookWindowsHookEx(installed);
  std::printf("{\"hook_us\": [");
  for (std::size_t i = 0; i < g_seen.size(); ++i) std::printf("%s%lld", i ? ", " : "", g_seen[i]);
  std::printf("]}\n");
  return 0;
}
