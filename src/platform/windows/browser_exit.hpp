#pragma once

// The end of the runtime's browser process. Closing the controller only asks
// it to go; the web view's data folder (the profile) is released once the
// environment raises BrowserProcessExited, and until then a restarted or
// reopened program would meet a folder still in use.

#include <windows.h>

#include <WebView2.h>

#include <chrono>
#include <memory>

#include "platform/windows/com_support.hpp"

namespace ulmaren::platform::windows {

class BrowserExit {
 public:
  BrowserExit() = default;
  BrowserExit(const BrowserExit&) = delete;
  BrowserExit& operator=(const BrowserExit&) = delete;
  ~BrowserExit() { stop_watching(); }

  // Listens to `environment`'s browser process. A runtime too old to report
  // the exit leaves nothing to wait for.
  void watch(ICoreWebView2Environment* environment);
  // Runs the thread's messages, which carry the event, until the browser
  // process has exited or `bound` has passed; then lets the environment go.
  // Returns at once when nothing is watched.
  void wait(std::chrono::milliseconds bound);

 private:
  void stop_watching();

  ComPtr<ICoreWebView2Environment5> environment_;
  EventRegistrationToken token_{};
  std::shared_ptr<bool> exited_;
};

}  // namespace ulmaren::platform::windows
