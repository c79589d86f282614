#include "platform/windows/browser_exit.hpp"

namespace ulmaren::platform::windows {

void BrowserExit::watch(ICoreWebView2Environment* environment) {
  stop_watching();
  ComPtr<ICoreWebView2Environment5> watched;
  if (environment == nullptr ||
      FAILED(environment->QueryInterface(IID_ICoreWebView2Environment5,
                                         reinterpret_cast<void**>(watched.put())))) {
    return;
  }
  auto exited = std::make_shared<bool>(false);
  const HRESULT added = watched->add_BrowserProcessExited(
      make_handler<ICoreWebView2BrowserProcessExitedEventHandler,
                   IID_ICoreWebView2BrowserProcessExitedEventHandler>(
          [exited](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) {
            *exited = true;
            return S_OK;
          })
          .get(),
      &token_);
  if (FAILED(added)) return;
  environment_ = std::move(watched);
  exited_ = std::move(exited);
}

void BrowserExit::wait(std::chrono::milliseconds bound) {
  if (!environment_) return;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool quit = false;
  while (!*exited_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT,
                                  MWMO_INPUTAVAILABLE);
    MSG message;
    while (!*exited_ && ::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      // The loop that would have read it is over; it goes back for whoever
      // runs the next one.
      if (message.message == WM_QUIT) {
        quit = true;
        continue;
      }
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  if (quit) ::PostQuitMessage(0);
  stop_watching();
}

void BrowserExit::stop_watching() {
  if (environment_) environment_->remove_BrowserProcessExited(token_);
  environment_.reset();
  exited_.reset();
}

}  // namespace ulmaren::platform::windows
