// The update questions as the system's own Yes/No message boxes, owned by the
// main window. A message box runs its own modal loop on the calling thread,
// so the update thread can ask while the main thread keeps serving the page.

#include <windows.h>

#include <atomic>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/dialogs.hpp"
#include "platform/windows/main_window.hpp"

namespace ulmaren::platform {
namespace windows {
namespace {

std::atomic<HWND> g_main_window{nullptr};

// For display only: text that is not valid UTF-8 shows replacement characters.
std::wstring display_text(std::string_view text) {
  if (text.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

// The box of one question, known once it is up, so that a stop request from
// another thread can answer it.
struct OpenQuestion {
  std::mutex mutex;
  HWND box = nullptr;
  bool stopped = false;
};

thread_local OpenQuestion* t_question = nullptr;
thread_local HHOOK t_hook = nullptr;

void answer_no(HWND box) { ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0); }

// Sees the message box being activated on this thread.
LRESULT CALLBACK watch_box(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_ACTIVATE && t_question != nullptr) {
    std::lock_guard lock(t_question->mutex);
    if (t_question->box == nullptr) {
      t_question->box = reinterpret_cast<HWND>(wparam);
      if (t_question->stopped) answer_no(t_question->box);
    }
  }
  return ::CallNextHookEx(t_hook, code, wparam, lparam);
}

class MessageBoxDialogs final : public Dialogs {
 public:
  DialogAnswer ask_yes_no(std::string_view title, std::string_view text, std::stop_token stop) override {
    if (stop.stop_requested()) return DialogAnswer::kUnavailable;
    OpenQuestion question;
    t_question = &question;
    t_hook = ::SetWindowsHookExW(WH_CBT, watch_box, nullptr, ::GetCurrentThreadId());
    std::stop_callback on_stop(stop, [&question] {
      std::lock_guard lock(question.mutex);
      question.stopped = true;
      if (question.box != nullptr) answer_no(question.box);
    });

    const std::wstring wide_title = display_text(title);
    const std::wstring wide_text = display_text(text);
    const int answer = ::MessageBoxW(main_window(), wide_text.c_str(), wide_title.c_str(),
                                     MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND);
    if (t_hook != nullptr) ::UnhookWindowsHookEx(t_hook);
    t_hook = nullptr;
    t_question = nullptr;

    std::lock_guard lock(question.mutex);
    if (question.stopped) return DialogAnswer::kUnavailable;
    if (answer == IDYES) return DialogAnswer::kYes;
    if (answer == IDNO) return DialogAnswer::kNo;
    return DialogAnswer::kUnavailable;
  }
};

}  // namespace

void set_main_window(HWND window) { g_main_window = window; }
HWND main_window() { return g_main_window; }

}  // namespace windows

std::unique_ptr<Dialogs> make_native_dialogs() { return std::make_unique<windows::MessageBoxDialogs>(); }

}  // namespace ulmaren::platform
