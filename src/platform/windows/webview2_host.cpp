// The main window on Windows: a Win32 window hosting a WebView2 controller.
// Every request of the app origin is answered from the shell's serving code
// through WebResourceRequested; the credential bridge travels over the web
// view's message channel. The decisions (origins, headers, messages,
// permissions, geometry) are made in web_view_rules.cpp; this file only
// wires them to the system.

#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>

#include <WebView2.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/credential_bridge.hpp"
#include "platform/web_view_host.hpp"
#include "platform/web_view_rules.hpp"
#include "platform/windows/main_window.hpp"
#include "platform/windows/page_script.hpp"
#include "platform/windows/win_text.hpp"
#include "ulmaren/build_settings.hpp"

namespace ulmaren::platform {
namespace windows {
namespace {

constexpr wchar_t kWindowClass[] = L"UlmarenMainWindow";
// The icon resource of the executable (its resource script names it 1).
constexpr int kIconResource = 1;
// Posted to the window when the bridge has replies for the page.
constexpr UINT kRepliesReady = WM_APP + 1;
// Posted to the window by a later start that asks for it.
constexpr UINT kBringToFront = WM_APP + 2;

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(ComPtr&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T** put() {
    reset();
    return &ptr_;
  }
  explicit operator bool() const { return ptr_ != nullptr; }
  void reset() {
    if (ptr_ != nullptr) ptr_->Release();
    ptr_ = nullptr;
  }
  void attach(T* ptr) {
    reset();
    ptr_ = ptr;
    if (ptr_ != nullptr) ptr_->AddRef();
  }
  template <typename U>
  bool query(const IID& iid, ComPtr<U>& out) const {
    return ptr_ != nullptr && SUCCEEDED(ptr_->QueryInterface(iid, reinterpret_cast<void**>(out.put())));
  }

 private:
  T* ptr_ = nullptr;
};

// A string the web view allocated, freed with CoTaskMemFree.
struct CoString {
  LPWSTR text = nullptr;
  // Freeing nothing would still load ole32, which a start that ends at the
  // runtime check never needs.
  ~CoString() {
    if (text != nullptr) ::CoTaskMemFree(text);
  }
  std::string utf8() const { return text != nullptr ? shown_text(text) : std::string(); }
};

// One COM handler object around a function; the web view holds its reference.
template <typename Interface, const IID& kIid, typename Signature>
class Handler;

template <typename Interface, const IID& kIid, typename... Args>
class Handler<Interface, kIid, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final : public Interface {
 public:
  template <typename F>
  explicit Handler(F function) : function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == kIid) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  std::function<HRESULT(Args...)> function_;
  std::atomic<ULONG> references_{1};
};

template <typename Interface, const IID& kIid, typename F>
ComPtr<Interface> make_handler(F function) {
  ComPtr<Interface> handler;
  *handler.put() = new Handler<Interface, kIid, decltype(&Interface::Invoke)>(std::move(function));
  return handler;
}

std::string describe(HRESULT result) {
  return system_message(static_cast<DWORD>(result)) + " (0x" + [&] {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08lX", static_cast<unsigned long>(result));
    return std::string(hex);
  }() + ")";
}

// WebView2Loader.dll from the executable's own folder only, so that nothing
// placed in the current folder or on the PATH is loaded in its stead.
struct Loader {
  using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  using GetVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
  HMODULE module = nullptr;
  CreateEnvironment create_environment = nullptr;
  GetVersion get_version = nullptr;
};

Result<Loader> load_webview2() {
  std::wstring exe(MAX_PATH, L'\0');
  DWORD length = 0;
  while ((length = ::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()))) == exe.size()) {
    exe.resize(exe.size() * 2);
  }
  exe.resize(length);
  const std::wstring dll = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"WebView2Loader.dll";
  Loader loader;
  loader.module = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (loader.module == nullptr) {
    return make_error("cannot load WebView2Loader.dll beside the program: " + system_message(::GetLastError()));
  }
  loader.create_environment = reinterpret_cast<Loader::CreateEnvironment>(
      reinterpret_cast<void*>(::GetProcAddress(loader.module, "CreateCoreWebView2EnvironmentWithOptions")));
  loader.get_version = reinterpret_cast<Loader::GetVersion>(
      reinterpret_cast<void*>(::GetProcAddress(loader.module, "GetAvailableCoreWebView2BrowserVersionString")));
  if (loader.create_environment == nullptr || loader.get_version == nullptr) {
    return make_error("WebView2Loader.dll lacks the functions the program needs");
  }
  CoString version;
  const HRESULT found = loader.get_version(nullptr, &version.text);
  if (FAILED(found) || version.text == nullptr) {
    return make_error("the Microsoft Edge WebView2 Runtime is not installed");
  }
  return loader;
}

Rect to_rect(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

class WebView2Host final : public WebViewHost {
 public:
  explicit WebView2Host(WebViewOptions options)
      : options_(std::move(options)), script_(page_bootstrap_script(options_.app_origin)) {}

  ~WebView2Host() override {
    // The worker posts to the window; stop it first.
    bridge_.reset();
    set_main_window(nullptr);
    if (window_ != nullptr) ::DestroyWindow(window_);
  }

  Result<void> open() override;
  Result<void> run() override;
  void close() override {
    if (HWND window = window_handle_.load()) ::PostMessageW(window, WM_CLOSE, 0, 0);
  }
  // Called by the instance lock when a later start asks for the window.
  bool bring_to_front() override {
    if (HWND window = window_handle_.load()) return ::PostMessageW(window, kBringToFront, 0, 0) != 0;
    // A window still to be made opens in front anyway; a destroyed one never
    // comes back.
    return !destroyed_.load();
  }

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  Result<void> create_window();
  void place_window();
  Size outer_size(Size content) const;
  HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
  HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
  void configure();
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  void receive(ICoreWebView2WebMessageReceivedEventArgs* args);
  void grant(ICoreWebView2PermissionRequestedEventArgs* args);
  void deliver_replies();
  void fit_web_view();

  WebViewOptions options_;
  const std::string script_;
  Loader loader_;
  HWND window_ = nullptr;
  std::atomic<HWND> window_handle_{nullptr};
  std::atomic<bool> destroyed_{false};
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> web_view_;
  bool ready_ = false;
  std::optional<Error> failure_;
  // Counts top-level navigations, so that a reply never reaches a document
  // other than the one that asked.
  std::uint64_t document_ = 0;

  struct PendingReply {
    std::uint64_t document;
    std::string text;
  };
  std::mutex replies_mutex_;
  std::deque<PendingReply> replies_;
  // Declared last: its worker posts into the members above.
  std::unique_ptr<CredentialBridge> bridge_;
};

Result<void> WebView2Host::open() {
  auto loader = load_webview2();
  if (!loader) return loader.error();
  loader_ = *loader;

  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return make_error("cannot start COM: " + describe(com));
  ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  if (auto created = create_window(); !created) return created;

  std::error_code error;
  std::filesystem::create_directories(options_.profile_dir, error);
  if (error) return make_error("cannot create the web view's data folder: " + error.message());
  const HRESULT started = loader_.create_environment(
      nullptr, options_.profile_dir.c_str(), nullptr,
      make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                   IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          [this](HRESULT result, ICoreWebView2Environment* environment) {
            return on_environment(result, environment);
          })
          .get());
  if (FAILED(started)) return make_error("cannot start the web view: " + describe(started));

  // The page is on its way once the controller exists and has navigated.
  MSG message;
  while (!ready_ && !failure_ && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  if (failure_) return *failure_;
  if (!ready_) return make_error("the window was closed before the web view started");
  return {};
}

Result<void> WebView2Host::create_window() {
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = &WebView2Host::window_proc;
  type.hInstance = ::GetModuleHandleW(nullptr);
  type.hIcon = ::LoadIconW(type.hInstance, MAKEINTRESOURCEW(kIconResource));
  type.hIconSm = type.hIcon;
  type.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  type.lpszClassName = kWindowClass;
  if (!::RegisterClassExW(&type) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return make_error("cannot register the window class: " + system_message(::GetLastError()));
  }
  const auto title = to_wide(options_.window.title);
  // Created hidden at the system's default place, which tells the monitor it
  // opens on; then sized for that monitor's DPI and centred on it.
  window_ = ::CreateWindowExW(0, kWindowClass, title ? title->c_str() : L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, type.hInstance, this);
  if (window_ == nullptr) return make_error("cannot create the window: " + system_message(::GetLastError()));
  window_handle_ = window_;
  set_main_window(window_);
  place_window();
  ::ShowWindow(window_, SW_SHOWNORMAL);
  ::UpdateWindow(window_);
  ::SetForegroundWindow(window_);
  return {};
}

Size WebView2Host::outer_size(Size content) const {
  const UINT dpi = ::GetDpiForWindow(window_);
  RECT frame{0, 0, 0, 0};
  ::AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  return window_size_for_content(content, dpi, to_rect(frame));
}

void WebView2Host::place_window() {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ::GetMonitorInfoW(::MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const Rect placed = centred_in(to_rect(monitor.rcWork), outer_size({options_.window.width, options_.window.height}));
  ::SetWindowPos(window_, nullptr, placed.left, placed.top, placed.width(), placed.height(),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

HRESULT WebView2Host::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || environment == nullptr) {
    failure_ = make_error("cannot start the web view: " + describe(result));
    return S_OK;
  }
  environment_.attach(environment);
  const HRESULT started = environment->CreateCoreWebView2Controller(
      window_, make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                   [this](HRESULT done, ICoreWebView2Controller* controller) { return on_controller(done, controller); })
                   .get());
  if (FAILED(started)) failure_ = make_error("cannot create the web view: " + describe(started));
  return S_OK;
}

HRESULT WebView2Host::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
  if (FAILED(result) || controller == nullptr) {
    failure_ = make_error("cannot create the web view: " + describe(result));
    return S_OK;
  }
  controller_.attach(controller);
  if (FAILED(controller->get_CoreWebView2(web_view_.put())) || !web_view_) {
    failure_ = make_error("the web view did not come up");
    return S_OK;
  }
  configure();
  fit_web_view();
  return S_OK;
}

void WebView2Host::configure() {
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(web_view_->get_Settings(settings.put())) && settings) {
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
#ifdef NDEBUG
    settings->put_AreDevToolsEnabled(FALSE);
#endif
    ComPtr<ICoreWebView2Settings3> keys;
    if (settings.query(IID_ICoreWebView2Settings3, keys)) keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    ComPtr<ICoreWebView2Settings4> autofill;
    if (settings.query(IID_ICoreWebView2Settings4, autofill)) {
      autofill->put_IsPasswordAutosaveEnabled(FALSE);
      autofill->put_IsGeneralAutofillEnabled(FALSE);
    }
    ComPtr<ICoreWebView2Settings6> swipe;
    if (settings.query(IID_ICoreWebView2Settings6, swipe)) swipe->put_IsSwipeNavigationEnabled(FALSE);
  }
  ComPtr<ICoreWebView2Controller4> drops;
  if (controller_.query(IID_ICoreWebView2Controller4, drops)) drops->put_AllowExternalDrop(FALSE);

  const auto filter = to_wide(options_.app_origin + "/*");
  web_view_->AddWebResourceRequestedFilter(filter ? filter->c_str() : L"", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  EventRegistrationToken token;
  web_view_->add_WebResourceRequested(
      make_handler<ICoreWebView2WebResourceRequestedEventHandler, IID_ICoreWebView2WebResourceRequestedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            serve(args);
            return S_OK;
          })
          .get(),
      &token);
  web_view_->add_WebMessageReceived(
      make_handler<ICoreWebView2WebMessageReceivedEventHandler, IID_ICoreWebView2WebMessageReceivedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            receive(args);
            return S_OK;
          })
          .get(),
      &token);
  web_view_->add_PermissionRequested(
      make_handler<ICoreWebView2PermissionRequestedEventHandler, IID_ICoreWebView2PermissionRequestedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
            grant(args);
            return S_OK;
          })
          .get(),
      &token);
  web_view_->add_NavigationStarting(
      make_handler<ICoreWebView2NavigationStartingEventHandler, IID_ICoreWebView2NavigationStartingEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*) {
            ++document_;
            return S_OK;
          })
          .get(),
      &token);
  web_view_->add_ProcessFailed(
      make_handler<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            args->get_ProcessFailedKind(&kind);
            if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
              failure_ = make_error("the web view ended unexpectedly");
              ::PostMessageW(window_, WM_CLOSE, 0, 0);
            } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                       kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
              web_view_->Reload();
            }
            return S_OK;
          })
          .get(),
      &token);

  // The page navigates only once the script is in place, so that it runs
  // before the page's own from the first document on.
  const auto script = to_wide(script_);
  const HRESULT added = web_view_->AddScriptToExecuteOnDocumentCreated(
      script ? script->c_str() : L"",
      make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                   IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
          [this](HRESULT result, LPCWSTR) {
            if (FAILED(result)) {
              failure_ = make_error("the web view refused the page script: " + describe(result));
              return S_OK;
            }
            const auto start = to_wide(options_.start_url);
            const HRESULT navigated = web_view_->Navigate(start ? start->c_str() : L"");
            if (FAILED(navigated)) {
              failure_ = make_error("the web view cannot open the page: " + describe(navigated));
            } else {
              ready_ = true;
            }
            return S_OK;
          })
          .get());
  if (FAILED(added)) failure_ = make_error("the web view refused the page script: " + describe(added));
}

void WebView2Host::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  CoString uri;
  if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(&uri.text))) return;
  const std::string url = uri.utf8();
  if (!is_app_url(url, options_.app_origin)) return;

  std::optional<PageResponse> page;
  if (options_.serve) page = options_.serve(url);
  // Nothing to serve (only a bundle without index.html): the request fails
  // here rather than reaching the network under the app's name.
  const int status = page ? page->status : 500;
  const auto reason = to_wide(reason_phrase(status));
  const auto headers = to_wide(page ? header_block(page->headers) : std::string());
  const std::string empty;
  const std::string& bytes = page ? page->body : empty;
  ComPtr<IStream> body;
  *body.put() = ::SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size()));
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(environment_->CreateWebResourceResponse(body.get(), status, reason ? reason->c_str() : L"",
                                                        headers ? headers->c_str() : L"", response.put()))) {
    args->put_Response(response.get());
  }
}

void WebView2Host::receive(ICoreWebView2WebMessageReceivedEventArgs* args) {
  CoString source;
  CoString message;
  if (FAILED(args->get_Source(&source.text))) return;
  // Not a string (postMessage of an object): not ours.
  if (FAILED(args->TryGetWebMessageAsString(&message.text)) || message.text == nullptr) return;
  const std::wstring_view text(message.text);
  // This event carries only the top-level document's messages; a frame's
  // arrive on its own ICoreWebView2Frame, where nobody listens.
  auto payload = accepted_credential_message(
      source.utf8(), options_.app_origin, /*from_top_level_document=*/true,
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
  if (!payload) return;
  if (!bridge_) bridge_ = std::make_unique<CredentialBridge>(options_.credentials);
  const std::uint64_t document = document_;
  bridge_->handle(*payload, [this, document](std::string reply) {
    {
      std::lock_guard lock(replies_mutex_);
      replies_.push_back({document, std::move(reply)});
    }
    ::PostMessageW(window_handle_.load(), kRepliesReady, 0, 0);
  });
}

void WebView2Host::deliver_replies() {
  std::deque<PendingReply> ready;
  {
    std::lock_guard lock(replies_mutex_);
    ready.swap(replies_);
  }
  if (!web_view_) return;
  CoString source;
  if (FAILED(web_view_->get_Source(&source.text)) || !is_app_url(source.utf8(), options_.app_origin)) return;
  for (const auto& reply : ready) {
    if (reply.document != document_) continue;
    if (const auto json = to_wide(reply.text)) web_view_->PostWebMessageAsJson(json->c_str());
  }
}

void WebView2Host::grant(ICoreWebView2PermissionRequestedEventArgs* args) {
  COREWEBVIEW2_PERMISSION_KIND kind{};
  CoString uri;
  if (FAILED(args->get_PermissionKind(&kind)) || FAILED(args->get_Uri(&uri.text))) return;
  const auto decision = decide_permission(
      kind == COREWEBVIEW2_PERMISSION_KIND_MICROPHONE ? PermissionKind::kMicrophone : PermissionKind::kOther,
      uri.utf8(), options_.app_origin);
  if (decision == PermissionDecision::kAllow) args->put_State(COREWEBVIEW2_PERMISSION_STATE_ALLOW);
}

void WebView2Host::fit_web_view() {
  if (!controller_) return;
  RECT client{};
  ::GetClientRect(window_, &client);
  controller_->put_Bounds(client);
}

Result<void> WebView2Host::run() {
  if (window_ == nullptr) return make_error("the window was not opened");
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  bridge_.reset();
  if (failure_) return *failure_;
  return {};
}

LRESULT CALLBACK WebView2Host::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* host = static_cast<WebView2Host*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(host));
    host->window_ = window;
  }
  auto* host = reinterpret_cast<WebView2Host*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (host == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
  return host->handle(window, message, wparam, lparam);
}

LRESULT WebView2Host::handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      fit_web_view();
      return 0;
    case WM_GETMINMAXINFO: {
      auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
      const Size minimum = outer_size({options_.window.min_width, options_.window.min_height});
      limits->ptMinTrackSize = {minimum.width, minimum.height};
      return 0;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SETFOCUS:
      if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case kRepliesReady:
      deliver_replies();
      return 0;
    case kBringToFront:
      if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
      ::SetForegroundWindow(window);
      return 0;
    case WM_DESTROY:
      set_main_window(nullptr);
      destroyed_ = true;
      window_handle_ = nullptr;
      if (controller_) controller_->Close();
      ::PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      window_ = nullptr;
      break;
    default:
      break;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace
}  // namespace windows

Result<void> check_web_view_installed() {
  if (auto loader = windows::load_webview2(); !loader) return loader.error();
  return {};
}

std::unique_ptr<WebViewHost> create_web_view_host(WebViewOptions options) {
  return std::make_unique<windows::WebView2Host>(std::move(options));
}

}  // namespace ulmaren::platform
