// The main window on Windows: a Win32 window hosting a WebView2 controller.
// This file puts the pieces together and owns the start: the window stays
// hidden until the start page has loaded, so a failed start shows nothing,
// and the wait for the runtime is bounded. The pieces: app_window (the
// window), web_view_start (environment, controller, settings), page_serving,
// credential_channel (which carries the push-to-talk calls to
// low_level_key_watch too) and web_view_guards; their decisions are made in
// web_view_rules.cpp.

#include <windows.h>
#include <shobjidl.h>

#include <WebView2.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/web_view_host.hpp"
#include "platform/windows/app_window.hpp"
#include "platform/windows/browser_exit.hpp"
#include "platform/windows/com_support.hpp"
#include "platform/windows/credential_channel.hpp"
#include "platform/windows/low_level_key_watch.hpp"
#include "platform/windows/page_script.hpp"
#include "platform/windows/page_serving.hpp"
#include "platform/windows/web_view_guards.hpp"
#include "platform/windows/web_view_start.hpp"
#include "platform/windows/webview2_loader.hpp"
#include "ulmaren/build_settings.hpp"

namespace ulmaren::platform {
namespace windows {
namespace {

// Posted to the window when the bridge has replies for the page.
constexpr UINT kRepliesReady = WM_APP + 1;
// Posted to the window by a later start that asks for it.
constexpr UINT kBringToFront = WM_APP + 2;
// From asking for the environment to the start page's load, as on Linux. A
// cold runtime on a slow disk, with the controller, the scripts and the page
// on top, can take half a minute; one that has not answered by then never
// will.
constexpr auto kStartLimit = std::chrono::seconds(60);
// From closing the controller to the browser process's end, which frees the
// profile. One that takes longer is hung, and the program ends regardless.
constexpr auto kBrowserExitLimit = std::chrono::seconds(5);

class WebView2Host final : public WebViewHost {
 public:
  explicit WebView2Host(WebViewOptions options)
      : options_(std::move(options)),
        script_(page_bootstrap_script(options_.app_origin)),
        window_(options_.window, listener()) {}

  ~WebView2Host() override {
    window_handle_ = nullptr;
    end_web_view();
    browser_exit_.wait(kBrowserExitLimit);
  }

  Result<void> open() override;
  Result<void> run() override;
  void close() override {
    if (HWND window = window_handle_.load()) ::PostMessageW(window, WM_CLOSE, 0, 0);
  }
  // Called by the instance lock when a later start asks for the window.
  bool bring_to_front() override {
    // A closing window never comes back; one still to be made opens in front
    // anyway.
    if (closing_.load()) return false;
    HWND window = window_handle_.load();
    return window == nullptr || ::PostMessageW(window, kBringToFront, 0, 0) != 0;
  }

 private:
  AppWindow::Listener listener();
  void on_created(Result<WebViewParts> parts);
  Result<void> wire();
  Result<void> load_start_page();
  void on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
  void fail(Error error);
  void end_web_view();

  WebViewOptions options_;
  const std::string script_;
  std::atomic<HWND> window_handle_{nullptr};
  // From the close on: destroying the window may take a while (Wine waits
  // for the X server), and a later start told it will be seen meanwhile
  // would end, leaving no program running.
  std::atomic<bool> closing_{false};
  std::shared_ptr<WebViewStart> start_;
  WebViewParts parts_;
  std::unique_ptr<CredentialChannel> credentials_;
  BrowserExit browser_exit_;
  // The push-to-talk key, and the bridge that drives it, which is destroyed
  // before it.
  LowLevelKeyWatch key_watch_;
  std::unique_ptr<PushToTalkBridge> push_to_talk_;
  bool ready_ = false;
  std::optional<Error> failure_;
  // Declared last: destroying it calls back into the members above.
  AppWindow window_;
};

// One explicit identity, the same the installer gives the Start menu
// shortcut: without it the web view sets a generated one, and a pinned
// shortcut and the running window show as two taskbar buttons. Before any
// window, and before the environment, which reads its policies under it.
void set_taskbar_identity() {
  const auto id = to_wide(settings::kAppIdentifier);
  const HRESULT set = id ? ::SetCurrentProcessExplicitAppUserModelID(id->c_str()) : E_INVALIDARG;
  // Only the taskbar's grouping suffers; the program goes on.
  if (FAILED(set)) std::cerr << "ulmaren: cannot set the taskbar identity: " << describe(set) << '\n';
}

AppWindow::Listener WebView2Host::listener() {
  AppWindow::Listener listener;
  listener.resized = [this](RECT content) {
    if (parts_.controller) parts_.controller->put_Bounds(content);
  };
  listener.moved = [this] {
    if (parts_.controller) parts_.controller->NotifyParentWindowPositionChanged();
  };
  listener.focused = [this] {
    if (parts_.controller) parts_.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  };
  listener.closing = [this] { closing_ = true; };
  listener.destroying = [this] {
    closing_ = true;
    window_handle_ = nullptr;
    end_web_view();
  };
  listener.app_message = [this](UINT message) {
    if (message == kRepliesReady && credentials_) credentials_->deliver_replies();
    // Before the page is there, the window shows in front once it is.
    if (message == kBringToFront && ready_) window_.show();
  };
  return listener;
}

Result<void> WebView2Host::open() {
  auto loader = load_webview2();
  if (!loader) return loader.error();
  set_taskbar_identity();
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return make_error("cannot start COM: " + describe(com));
  // The runtime starts its browser process while the window is made.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  auto started = start_web_view(*loader, options_.profile_dir,
                                [this](Result<WebViewParts> parts) { on_created(std::move(parts)); });
  if (!started) return started.error();
  start_ = std::move(started.value());
  if (auto created = window_.create(); !created) {
    start_->abandon();
    return created;
  }
  window_handle_ = window_.handle();
  start_->place_in(window_.handle());

  bool quit = false;
  while (!ready_ && !failure_ && !quit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      fail(make_error("the WebView2 runtime did not start the web view within " +
                      std::to_string(std::chrono::seconds(kStartLimit).count()) + " seconds"));
      break;
    }
    ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    // Whatever comes after the page has loaded or the start has failed
    // stays queued: a close that follows the load at once is run()'s to
    // handle, once the window is shown, not the start's, which would show
    // a window already destroyed.
    MSG message;
    while (!ready_ && !failure_ && ::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        quit = true;
        break;
      }
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  if (failure_ || !ready_) {
    start_->abandon();
    end_web_view();
    browser_exit_.wait(kBrowserExitLimit);
    if (failure_) return *failure_;
    return make_error("the window was closed before the web view started");
  }
  // Shown only now, with the page in it; the focus goes into the web view,
  // so that the login form takes keys at once.
  window_.show();
  parts_.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  return {};
}

void WebView2Host::on_created(Result<WebViewParts> parts) {
  if (!parts) {
    fail(parts.error());
    return;
  }
  parts_ = std::move(parts.value());
  browser_exit_.watch(parts_.environment.get());
  if (auto wired = wire(); !wired) fail(wired.error());
}

Result<void> WebView2Host::wire() {
  const auto& colour = options_.window.background;
  configure_web_view(parts_, COREWEBVIEW2_COLOR{255, colour.red, colour.green, colour.blue});
  RECT content{};
  ::GetClientRect(window_.handle(), &content);
  parts_.controller->put_Bounds(content);

  // The guards first: their handlers run before the others of the same event.
  if (auto guarded = guard_web_view(parts_.web_view.get(), options_.app_origin,
                                    [this] { fail(make_error("the web view ended unexpectedly")); });
      !guarded) {
    return guarded;
  }
  if (auto served = serve_app_origin(parts_.web_view.get(), parts_.environment.get(), options_.app_origin,
                                     options_.serve);
      !served) {
    return served;
  }
  credentials_ = std::make_unique<CredentialChannel>(options_.app_origin, options_.credentials, window_.handle(),
                                                     kRepliesReady);
  if (auto attached = credentials_->attach(parts_.web_view.get()); !attached) return attached;
  push_to_talk_ = std::make_unique<PushToTalkBridge>(
      key_watch_, [this](const std::string& document, const std::string& message) {
        if (credentials_) credentials_->post(document, message);
      });
  credentials_->carry_push_to_talk(push_to_talk_.get());

  EventRegistrationToken token;
  const HRESULT full_screen = parts_.web_view->add_ContainsFullScreenElementChanged(
      make_handler<ICoreWebView2ContainsFullScreenElementChangedEventHandler,
                   IID_ICoreWebView2ContainsFullScreenElementChangedEventHandler>([this](ICoreWebView2* sender,
                                                                                         IUnknown*) {
        BOOL contains = FALSE;
        if (SUCCEEDED(sender->get_ContainsFullScreenElement(&contains))) window_.set_full_screen(contains != FALSE);
        return S_OK;
      })
          .get(),
      &token);
  if (FAILED(full_screen)) return make_error("the web view cannot report full screen: " + describe(full_screen));
  const HRESULT completed = parts_.web_view->add_NavigationCompleted(
      make_handler<ICoreWebView2NavigationCompletedEventHandler, IID_ICoreWebView2NavigationCompletedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
            on_navigation_completed(args);
            return S_OK;
          })
          .get(),
      &token);
  if (FAILED(completed)) return make_error("the web view cannot report navigations: " + describe(completed));
  return load_start_page();
}

// The page navigates only once the script is in place, so that it runs
// before the page's own from the first document on.
Result<void> WebView2Host::load_start_page() {
  const auto script = to_wide(script_);
  const HRESULT added = parts_.web_view->AddScriptToExecuteOnDocumentCreated(
      script ? script->c_str() : L"",
      make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                   IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>([this](HRESULT result,
                                                                                                LPCWSTR) {
        if (FAILED(result)) {
          fail(make_error("the web view refused the page script: " + describe(result)));
          return S_OK;
        }
        if (!parts_.web_view) return S_OK;
        const auto start = to_wide(options_.start_url);
        const HRESULT navigated = parts_.web_view->Navigate(start ? start->c_str() : L"");
        if (FAILED(navigated)) fail(make_error("the web view cannot open the page: " + describe(navigated)));
        return S_OK;
      })
          .get());
  if (FAILED(added)) return make_error("the web view refused the page script: " + describe(added));
  return {};
}

void WebView2Host::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
  if (ready_) return;
  BOOL success = FALSE;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  if (FAILED(args->get_IsSuccess(&success)) || !success) {
    args->get_WebErrorStatus(&status);
    fail(make_error("the web view could not open the page (web error " + std::to_string(static_cast<int>(status)) +
                    ")"));
    return;
  }
  ready_ = true;
}

// The first failure is the one reported; once the window is up, it ends.
void WebView2Host::fail(Error error) {
  if (!failure_) failure_ = std::move(error);
  if (ready_) close();
}

void WebView2Host::end_web_view() {
  if (credentials_) credentials_->stop();
  // No key watched and no press sent once the web view is going.
  push_to_talk_.reset();
  if (parts_.controller) parts_.controller->Close();
  parts_ = {};
}

Result<void> WebView2Host::run() {
  if (!ready_ || window_handle_.load() == nullptr) return make_error("the window was not opened");
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  end_web_view();
  credentials_.reset();
  // Only then is the profile free for whoever comes next: a restart, the
  // installer's new version, a start waiting on the instance lock.
  browser_exit_.wait(kBrowserExitLimit);
  if (failure_) return *failure_;
  return {};
}

}  // namespace
}  // namespace windows

std::unique_ptr<WebViewHost> create_web_view_host(WebViewOptions options) {
  return std::make_unique<windows::WebView2Host>(std::move(options));
}

}  // namespace ulmaren::platform
