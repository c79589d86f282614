#pragma once

// Creating the web view in a window: the environment on the profile's data
// folder, then the controller, then the settings that take the browser's
// own chrome away. Every step's failure is reported, once. The environment
// (the runtime's browser process) needs no window, so it starts while the
// window is still being made.

#include <windows.h>

#include <WebView2.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "common/result.hpp"
#include "platform/windows/com_support.hpp"
#include "platform/windows/webview2_loader.hpp"

namespace ulmaren::platform::windows {

struct WebViewParts {
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> web_view;
};

// A creation under way. The controller is made once both the environment
// and the window are there, whichever comes last. Abandoning it lets go of
// what it made so far, and a late answer of the runtime is then ignored.
class WebViewStart {
 public:
  virtual ~WebViewStart() = default;
  virtual void place_in(HWND window) = 0;
  virtual void abandon() = 0;
};

// Starts the creation with the environment; `done` is called at most once,
// from the thread's message loop, with the parts or the reason they could
// not be made. Never called if the runtime never answers (the caller bounds
// the wait), nor before place_in.
Result<std::shared_ptr<WebViewStart>> start_web_view(const WebView2Loader& loader,
                                                     const std::filesystem::path& data_folder,
                                                     std::function<void(Result<WebViewParts>)> done);

// The browser's own chrome off: status bar, accelerator keys, autofill,
// swipe and zoom (page zoom belongs to the page, not to Ctrl+wheel or a
// pinch); the context menu stays, for the editing commands of text fields,
// and the page script keeps it to them.
void configure_web_view(const WebViewParts& parts, COREWEBVIEW2_COLOR background);

}  // namespace ulmaren::platform::windows
