#include "platform/windows/low_level_key_watch.hpp"

namespace ulmaren::platform::windows {
namespace {

constexpr UINT kPressed = WM_APP;
constexpr wchar_t kMailboxClass[] = L"UlmarenKeyWatchMailbox";

// A low-level hook procedure is handed no context: the one watch that holds
// the hook, on the thread the procedure is called on.
LowLevelKeyWatch* g_hooked = nullptr;

}  // namespace

LowLevelKeyWatch::~LowLevelKeyWatch() {
  release();
  if (mailbox_ != nullptr) ::DestroyWindow(mailbox_);
}

bool LowLevelKeyWatch::make_mailbox() {
  if (mailbox_ != nullptr) return true;
  WNDCLASSW type{};
  type.lpfnWndProc = &window_procedure;
  type.hInstance = ::GetModuleHandleW(nullptr);
  type.lpszClassName = kMailboxClass;
  // Fails harmlessly when an earlier watch of this process registered it.
  ::RegisterClassW(&type);
  mailbox_ = ::CreateWindowExW(0, kMailboxClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               type.hInstance, nullptr);
  if (mailbox_ == nullptr) return false;
  ::SetWindowLongPtrW(mailbox_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  return true;
}

bool LowLevelKeyWatch::watch(const PlatformKey& key) {
  ++generation_;
  if (key.virtual_key != key_.virtual_key || key.extended != key_.extended) down_ = false;
  key_ = key;
  if (hook_ == nullptr) {
    if (g_hooked != nullptr || !make_mailbox()) {
      release();
      return false;
    }
    hook_ = ::SetWindowsHookExW(WH_KEYBOARD_LL, &hook_procedure, ::GetModuleHandleW(nullptr), 0);
    if (hook_ == nullptr) {
      release();
      return false;
    }
    g_hooked = this;
  }
  return true;
}

void LowLevelKeyWatch::release() {
  ++generation_;
  down_ = false;
  key_ = {};
  if (hook_ == nullptr) return;
  ::UnhookWindowsHookEx(hook_);
  hook_ = nullptr;
  g_hooked = nullptr;
}

LRESULT CALLBACK LowLevelKeyWatch::hook_procedure(int code, WPARAM message, LPARAM event) {
  if (code == HC_ACTION && g_hooked != nullptr) {
    g_hooked->observe(message, *reinterpret_cast<const KBDLLHOOKSTRUCT*>(event));
  }
  // Always on down the chain: the watch observes, the focused program keeps
  // the key.
  return ::CallNextHookEx(nullptr, code, message, event);
}

void LowLevelKeyWatch::observe(WPARAM message, const KBDLLHOOKSTRUCT& event) {
  const bool extended = (event.flags & LLKHF_EXTENDED) != 0;
  if (event.vkCode != key_.virtual_key || extended != key_.extended) return;
  if (message == WM_KEYUP || message == WM_SYSKEYUP) {
    down_ = false;
    return;
  }
  if (message != WM_KEYDOWN && message != WM_SYSKEYDOWN) return;
  // A held key repeats its key-down with no key-up between.
  if (down_) return;
  down_ = true;
  ::PostMessageW(mailbox_, kPressed, generation_, 0);
}

LRESULT CALLBACK LowLevelKeyWatch::window_procedure(HWND window, UINT message, WPARAM wparam,
                                                    LPARAM lparam) {
  if (message != kPressed) return ::DefWindowProcW(window, message, wparam, lparam);
  auto* watch = reinterpret_cast<LowLevelKeyWatch*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  // Reported only if its key is still the one watched and deliveries are on
  // now, as it is handled.
  if (watch != nullptr && wparam == watch->generation_ && watch->enabled_ && watch->press_) {
    watch->press_();
  }
  return 0;
}

}  // namespace ulmaren::platform::windows
