#include "objects.hpp"

#include <objbase.h>

#include <cstdlib>
#include <string>

#include "event_args.hpp"
#include "web_view.hpp"

namespace stand_in {

// A GUID in text form takes 38 characters and a terminator, so 64 is ample; StringFromGUID2
// returns 0 when the buffer is too small.
std::string interface_name(REFIID iid) {
  wchar_t text[64];
  return ::StringFromGUID2(iid, text, 64) > 0 ? utf8(text) : "?";
}

// Tokens count up from 1 within this list and are not used again, so an old token cannot remove a
// later handler. The same handler added twice gets two tokens, two references and two calls per
// event.
HRESULT Handlers::add(const char* event, IUnknown* handler, EventRegistrationToken* token) {
  if (handler == nullptr || token == nullptr) return E_INVALIDARG;
  handler->AddRef();
  token->value = next_token_++;
  entries_.push_back({event, token->value, handler});
  return S_OK;
}

HRESULT Handlers::remove(const char* event, EventRegistrationToken token) {
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    // Both must match: a token passed with another event's name removes nothing.
    if (entry->event == event && entry->token == token.value) {
      // Copied out because erase destroys the entry. The release comes last, since it can run host
      // code that calls back into this list and must find the entry gone.
      IUnknown* handler = entry->handler;
      entries_.erase(entry);
      handler->Release();
      return S_OK;
    }
  }
  // The header calls removing an unknown token harmless.
  return S_OK;
}

void Handlers::release_all() {
  // Moved out first, because a release can run host code that adds or removes handlers, which
  // would otherwise change the vector under the loop.
  auto entries = std::move(entries_);
  // A moved-from vector is valid but its contents are unspecified; this makes it surely empty.
  entries_.clear();
  for (auto& entry : entries) entry.handler->Release();
}

bool Handlers::any(const char* event) const {
  for (const auto& entry : entries_) {
    if (entry.event == event) return true;
  }
  return false;
}

// Made on the first call and never deleted, like the three objects below, so pointers the host
// still holds stay valid until the process ends.
Environment& environment() {
  static auto* instance = new Environment;
  return *instance;
}
Settings& settings() {
  static auto* instance = new Settings;
  return *instance;
}
Controller& controller() {
  static auto* instance = new Controller;
  return *instance;
}
WebView& web_view() {
  static auto* instance = new WebView;
  return *instance;
}

HRESULT Environment::CreateCoreWebView2Controller(HWND parent,
                                                  ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  // Comes before the scripted result, so the window is known even when creation is scripted to
  // fail.
  set_host_window(parent);
  if (const HRESULT scripted = call("Environment::CreateCoreWebView2Controller"); scripted != S_OK) return scripted;
  if (handler == nullptr || !::IsWindow(parent)) return E_INVALIDARG;
  // Separate from the result of the call itself: the call can succeed while the completion brings
  // a failure or never comes.
  const auto completion = scripted_completion("CreateCoreWebView2Controller");
  if (!completion) return S_OK;  // never answers
  // The completion runs after this method has returned, when the host may have released the
  // handler. This reference keeps it alive and is given back after Invoke.
  handler->AddRef();
  later(scripted_delay("CreateCoreWebView2Controller"), [handler, parent, result = *completion] {
    // Stays null for a failing result, so the handler gets the error without a controller.
    Controller* made = nullptr;
    if (SUCCEEDED(result)) {
      made = &controller();
      made->attach(parent);
      // Covers the Invoke only. A handler that keeps the controller must add its own reference
      // before it returns, as with any COM in parameter.
      made->AddRef();
    }
    record({{"raise", "CreateCoreWebView2ControllerCompleted"}, {"result", hresult_text(result)}});
    handler->Invoke(result, made);
    if (made != nullptr) made->Release();
    handler->Release();
  });
  return S_OK;
}

HRESULT Environment::CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                               ICoreWebView2WebResourceResponse** response) {
  const OwnTime own;
  if (const HRESULT scripted = call("Environment::CreateWebResourceResponse", {{"status", status}});
      scripted != S_OK) {
    return scripted;
  }
  // Checked before the object is made, as a response is never deleted and one made for nobody
  // would stay.
  if (response == nullptr) return E_POINTER;
  auto* made = new Response(content, status, utf8(reason), utf8(headers));
  return made->hand_out(response);
}

HRESULT Environment::get_BrowserVersionString(LPWSTR* version) {
  if (version == nullptr) return E_POINTER;
  *version = co_string(scenario().value("version", std::string("0.0.0.0")));
  return S_OK;
}

HRESULT Environment::add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler* h,
                                                    EventRegistrationToken* token) {
  // The scripted result is not looked at, so the subscription goes ahead whatever it is.
  call("Environment::add_NewBrowserVersionAvailable");
  return handlers_.add("NewBrowserVersionAvailable", h, token);
}

HRESULT Environment::remove_NewBrowserVersionAvailable(EventRegistrationToken token) {
  call("Environment::remove_NewBrowserVersionAvailable");
  return handlers_.remove("NewBrowserVersionAvailable", token);
}

HRESULT Environment::add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* h,
                                              EventRegistrationToken* token) {
  if (const HRESULT scripted = call("Environment::add_BrowserProcessExited"); scripted != S_OK) return scripted;
  return handlers_.add("BrowserProcessExited", h, token);
}

HRESULT Environment::remove_BrowserProcessExited(EventRegistrationToken token) {
  call("Environment::remove_BrowserProcessExited");
  return handlers_.remove("BrowserProcessExited", token);
}

namespace {

// A file in the data folder that stands for the browser process holding it:
// it names the time (ms since 1970) that process ends, and outlives the
// program, as a real browser process does.
std::wstring marker_in(const std::wstring& data_folder) { return data_folder + L"\\stand-in-browser-process"; }

}  // namespace

void Environment::start_browser_process(const std::wstring& data_folder) {
  held_marker_ = marker_in(data_folder);
  HANDLE file = ::CreateFileW(held_marker_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  char text[32] = {};
  DWORD read = 0;
  ::ReadFile(file, text, sizeof text - 1, &read, nullptr);
  ::CloseHandle(file);
  const long long until = std::atoll(text);
  if (until > wall_ms()) {
    record({{"error", "the data folder is still held by the browser process of a program that ended"},
            {"held_for_ms", until - wall_ms()}});
  }
}

void Environment::hold_data_folder(long long until_wall_ms) {
  if (held_marker_.empty()) return;
  HANDLE file = ::CreateFileW(held_marker_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text = std::to_string(until_wall_ms);
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
}

void Environment::release_data_folder() {
  if (!held_marker_.empty()) ::DeleteFileW(held_marker_.c_str());
}

void Environment::end_browser_process() {
  if (ending_) return;
  ending_ = true;
  const Json exit = scenario().value("browser_exit", Json::object());
  if (exit == "never") {
    record({{"browser_process", "never exits"}});
    return;
  }
  const int after = exit.value("after_ms", 0);
  const int times = exit.value("times", 1);
  if (after > 0) hold_data_folder(wall_ms() + after);
  later(after, [this, times] {
    release_data_folder();
    for (int i = 0; i < times; ++i) {
      auto* args = new BrowserProcessExitedArgs;
      args->AddRef();
      handlers_.raise<ICoreWebView2BrowserProcessExitedEventHandler>(
          "BrowserProcessExited", static_cast<ICoreWebView2Environment*>(this),
          static_cast<ICoreWebView2BrowserProcessExitedEventArgs*>(args));
      args->Release();
      record({{"raise", "BrowserProcessExited"}, {"listened", handlers_.any("BrowserProcessExited")}});
    }
  });
}

BOOL Settings::get(const char* name) const {
  const auto found = values_.find(name);
  if (found != values_.end()) return found->second;
  // Documented defaults: everything on except password autosave.
  return std::string(name) == "IsPasswordAutosaveEnabled" ? FALSE : TRUE;
}

// `name` is the property without its put_ prefix and is also the key that get() looks up, so both
// must spell it alike or get() falls back to the default. A scripted failure leaves the old value
// in place.
HRESULT Settings::put(const char* name, BOOL value) {
  if (const HRESULT scripted = call(std::string("Settings::put_") + name, {{"value", value != FALSE}});
      scripted != S_OK) {
    return scripted;
  }
  values_[name] = value;
  return S_OK;
}

HRESULT Settings::get_UserAgent(LPWSTR* value) {
  if (value == nullptr) return E_POINTER;
  *value = co_string("Mozilla/5.0 (Windows NT 10.0; Win64; x64) StandIn");
  return S_OK;
}

HRESULT Settings::put_UserAgent(LPCWSTR value) { return call("Settings::put_UserAgent", {{"value", utf8(value)}}); }

namespace {

constexpr wchar_t kChildClass[] = L"StandInWebView";

LRESULT CALLBACK child_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Non-zero tells Windows that the background is dealt with, so nothing is painted here and the
  // class needs no brush.
  if (message == WM_ERASEBKGND) return 1;
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// Writes the four edges, not a size: a 100 by 50 area at (10, 20) becomes [10, 20, 110, 70].
Json rect_json(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

}  // namespace

// The child starts with no size and shows nothing until put_Bounds gives it one. Should its
// creation fail, child_ is null, which the methods that use it check for.
void Controller::attach(HWND parent) {
  parent_ = parent;
  WNDCLASSW type{};
  type.lpfnWndProc = child_proc;
  type.hInstance = ::GetModuleHandleW(nullptr);
  type.lpszClassName = kChildClass;
  ::RegisterClassW(&type);
  child_ = ::CreateWindowExW(0, kChildClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent, nullptr,
                             type.hInstance, nullptr);
}

HRESULT Controller::get_IsVisible(BOOL* visible) {
  if (visible == nullptr) return E_POINTER;
  *visible = visible_;
  return S_OK;
}

HRESULT Controller::put_IsVisible(BOOL visible) {
  if (const HRESULT scripted = call("Controller::put_IsVisible", {{"value", visible != FALSE}}); scripted != S_OK) {
    return scripted;
  }
  visible_ = visible;
  // SW_SHOWNA shows the child without activating it; focus moves only through MoveFocus.
  if (child_ != nullptr) ::ShowWindow(child_, visible ? SW_SHOWNA : SW_HIDE);
  return S_OK;
}

HRESULT Controller::get_Bounds(RECT* bounds) {
  if (bounds == nullptr) return E_POINTER;
  *bounds = bounds_;
  return S_OK;
}

HRESULT Controller::put_Bounds(RECT bounds) {
  if (const HRESULT scripted = call("Controller::put_Bounds", {{"bounds", rect_json(bounds)}}); scripted != S_OK) {
    return scripted;
  }
  // Checked after call(), so a late put_Bounds goes through the script like any other and then
  // fails.
  if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  bounds_ = bounds;
  // MoveWindow wants a width and a height, so the edges are subtracted: left 10 and right 110 give
  // 100.
  if (child_ != nullptr) {
    ::MoveWindow(child_, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, FALSE);
  }
  return S_OK;
}

HRESULT Controller::get_ZoomFactor(double* zoom) {
  if (zoom == nullptr) return E_POINTER;
  *zoom = zoom_;
  return S_OK;
}

HRESULT Controller::put_ZoomFactor(double zoom) {
  zoom_ = zoom;
  return call("Controller::put_ZoomFactor", {{"value", zoom}});
}

HRESULT Controller::add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler* h,
                                          EventRegistrationToken* token) {
  call("Controller::add_ZoomFactorChanged");
  return handlers_.add("ZoomFactorChanged", h, token);
}
HRESULT Controller::remove_ZoomFactorChanged(EventRegistrationToken token) {
  return handlers_.remove("ZoomFactorChanged", token);
}

HRESULT Controller::SetBoundsAndZoomFactor(RECT bounds, double zoom) {
  call("Controller::SetBoundsAndZoomFactor", {{"bounds", rect_json(bounds)}, {"zoom", zoom}});
  bounds_ = bounds;
  zoom_ = zoom;
  return S_OK;
}

HRESULT Controller::MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
  if (closed_) return call("Controller::MoveFocus", {{"after_close", true}});
  // Done before the call is recorded, so that focus_in_web_view tells where the focus really went.
  // SetFocus and GetFocus work on the calling thread's windows, so the host must call from the
  // thread that owns the child.
  if (child_ != nullptr) ::SetFocus(child_);
  return call("Controller::MoveFocus", {{"reason", static_cast<int>(reason)},
                                        {"focus_in_web_view", child_ != nullptr && ::GetFocus() == child_}});
}

HRESULT Controller::add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler* h,
                                           EventRegistrationToken* token) {
  call("Controller::add_MoveFocusRequested");
  return handlers_.add("MoveFocusRequested", h, token);
}
HRESULT Controller::remove_MoveFocusRequested(EventRegistrationToken token) {
  return handlers_.remove("MoveFocusRequested", token);
}
HRESULT Controller::add_GotFocus(ICoreWebView2FocusChangedEventHandler* h, EventRegistrationToken* token) {
  call("Controller::add_GotFocus");
  return handlers_.add("GotFocus", h, token);
}
HRESULT Controller::remove_GotFocus(EventRegistrationToken token) { return handlers_.remove("GotFocus", token); }
HRESULT Controller::add_LostFocus(ICoreWebView2FocusChangedEventHandler* h, EventRegistrationToken* token) {
  call("Controller::add_LostFocus");
  return handlers_.add("LostFocus", h, token);
}
HRESULT Controller::remove_LostFocus(EventRegistrationToken token) { return handlers_.remove("LostFocus", token); }
HRESULT Controller::add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* h,
                                              EventRegistrationToken* token) {
  call("Controller::add_AcceleratorKeyPressed");
  return handlers_.add("AcceleratorKeyPressed", h, token);
}
HRESULT Controller::remove_AcceleratorKeyPressed(EventRegistrationToken token) {
  return handlers_.remove("AcceleratorKeyPressed", token);
}

HRESULT Controller::get_ParentWindow(HWND* parent) {
  if (parent == nullptr) return E_POINTER;
  *parent = parent_;
  return S_OK;
}

HRESULT Controller::put_ParentWindow(HWND parent) { return call("Controller::put_ParentWindow", {{"null", !parent}}); }

HRESULT Controller::NotifyParentWindowPositionChanged() {
  // Zeroed, so without a parent the record shows [0, 0, 0, 0]; otherwise these are screen
  // coordinates.
  RECT window{};
  if (parent_ != nullptr) ::GetWindowRect(parent_, &window);
  return call("Controller::NotifyParentWindowPositionChanged", {{"window", rect_json(window)}});
}

HRESULT Controller::Close() {
  call("Controller::Close");
  if (closed_) return S_OK;
  closed_ = true;
  environment().end_browser_process();
  handlers_.release_all();
  web_view().handlers().release_all();
  if (child_ != nullptr && ::IsWindow(child_)) ::DestroyWindow(child_);
  child_ = nullptr;
  return S_OK;
}

HRESULT Controller::get_CoreWebView2(ICoreWebView2** web_view_out) {
  if (const HRESULT scripted = call("Controller::get_CoreWebView2"); scripted != S_OK) return scripted;
  if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  return web_view().hand_out(web_view_out);
}

HRESULT Controller::get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* colour) {
  if (colour == nullptr) return E_POINTER;
  *colour = background_;
  return S_OK;
}

HRESULT Controller::put_DefaultBackgroundColor(COREWEBVIEW2_COLOR colour) {
  // The record lists alpha first, then red, green and blue: opaque red is [255, 255, 0, 0].
  if (const HRESULT scripted = call("Controller::put_DefaultBackgroundColor",
                                    {{"argb", {colour.A, colour.R, colour.G, colour.B}}});
      scripted != S_OK) {
    return scripted;
  }
  background_ = colour;
  return S_OK;
}

}  // namespace stand_in
