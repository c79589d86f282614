#include "platform/windows/app_window.hpp"

#include "platform/web_view_rules.hpp"
#include "platform/windows/main_window.hpp"
#include "platform/windows/win_text.hpp"

namespace ulmaren::platform::windows {
namespace {

constexpr wchar_t kWindowClass[] = L"UlmarenMainWindow";
// The icon resource of the executable (its resource script names it 1).
constexpr int kIconResource = 1;
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;

Rect to_rect(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

// The per-monitor DPI functions came with Windows 10 1607; the runtime runs
// on older systems too, where the system DPI is what there is. Looked up
// rather than imported, since user32 is loaded on first use and a missing
// import would end the program without a word.
UINT dpi_of(HWND window) {
  using GetDpiForWindow = UINT(WINAPI*)(HWND);
  // Looked up once and kept for the life of the process; null means the system lacks the function
  // and the code below falls back to the screen's DPI.
  static const auto get = reinterpret_cast<GetDpiForWindow>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (get != nullptr) return get(window);
  HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSX);
  ::ReleaseDC(nullptr, screen);
  // 96 dpi is the unscaled size, used when the device reports nothing usable.
  return static_cast<UINT>(dpi > 0 ? dpi : 96);
}

// Growing an empty rectangle yields just the frame's reach on each side, in the form
// window_size_for_content() expects. The older function takes no DPI, so on that path `dpi` has no
// effect. The style must be the one the window is created with, or the content area comes out the
// wrong size.
RECT frame_at(UINT dpi) {
  using AdjustForDpi = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static const auto adjust = reinterpret_cast<AdjustForDpi>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
  RECT frame{0, 0, 0, 0};
  if (adjust != nullptr) {
    adjust(&frame, kStyle, FALSE, 0, dpi);
  } else {
    ::AdjustWindowRectEx(&frame, kStyle, FALSE, 0);
  }
  return frame;
}

Size outer_size(HWND window, Size content) {
  const UINT dpi = dpi_of(window);
  return window_size_for_content(content, dpi, to_rect(frame_at(dpi)));
}

// Whether apps should be dark: HKCU's AppsUseLightTheme is 0. Absent (before
// Windows 10 1809) means light.
bool system_prefers_dark() {
  // Starts as light, though the result also depends on the read having succeeded.
  DWORD light = 1;
  DWORD size = sizeof light;
  const LSTATUS read = ::RegGetValueW(HKEY_CURRENT_USER,
                                      L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                      L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
  return read == ERROR_SUCCESS && light == 0;
}

}  // namespace

AppWindow::AppWindow(const WindowOptions& options, Listener listener)
    : options_(options), listener_(std::move(listener)) {}

// DestroyWindow sends WM_DESTROY and WM_NCDESTROY before it returns, so the listener's
// `destroying` can still run from here while the members are intact. If the window was closed
// earlier, WM_NCDESTROY has already set window_ to null. The brush goes last because the window
// paints its background with it.
AppWindow::~AppWindow() {
  if (window_ != nullptr) ::DestroyWindow(window_);
  if (background_ != nullptr) ::DeleteObject(background_);
}

Result<void> AppWindow::create() {
  // The page's own background behind the web view, so that nothing white
  // shows before it draws.
  background_ = ::CreateSolidBrush(RGB(options_.background.red, options_.background.green, options_.background.blue));
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = &AppWindow::procedure;
  type.hInstance = ::GetModuleHandleW(nullptr);
  type.hIcon = ::LoadIconW(type.hInstance, MAKEINTRESOURCEW(kIconResource));
  type.hIconSm = type.hIcon;
  type.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  type.hbrBackground = background_;
  type.lpszClassName = kWindowClass;
  if (!::RegisterClassExW(&type) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return make_error("cannot register the window class: " + system_message(::GetLastError()));
  }
  const auto title = to_wide(options_.title);
  // Created hidden at the system's default place, which tells the monitor it
  // opens on; then sized for that monitor's DPI and centred on it.
  window_ = ::CreateWindowExW(0, kWindowClass, title ? title->c_str() : L"", kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, type.hInstance, this);
  if (window_ == nullptr) return make_error("cannot create the window: " + system_message(::GetLastError()));
  dpi_ = dpi_of(window_);
  follow_system_theme();
  place();
  return {};
}

void AppWindow::place() {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ::GetMonitorInfoW(::MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &monitor);
  // Centred in the work area, which leaves out the taskbar. outer_size() asks for the DPI of the
  // existing window, which is why the size is not passed to CreateWindowExW.
  const Rect placed = centred_in(to_rect(monitor.rcWork), outer_size(window_, {options_.width, options_.height}));
  ::SetWindowPos(window_, nullptr, placed.left, placed.top, placed.width(), placed.height(),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

void AppWindow::show() {
  set_main_window(window_);
  // Shown the first time; later only a minimised window is restored, so
  // that one maximised or covering its monitor stays so.
  if (::IsIconic(window_)) {
    ::ShowWindow(window_, SW_RESTORE);
  } else if (!::IsWindowVisible(window_)) {
    ::ShowWindow(window_, SW_SHOWNORMAL);
  }
  ::UpdateWindow(window_);
  ::SetForegroundWindow(window_);
}

void AppWindow::cover_monitor() {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ::GetMonitorInfoW(::MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), &monitor);
  const RECT& area = monitor.rcMonitor;
  ::SetWindowPos(window_, HWND_TOP, area.left, area.top, area.right - area.left, area.bottom - area.top,
                 SWP_FRAMECHANGED | SWP_NOOWNERZORDER);
}

// Called at creation and again when Windows reports a colour change, so each call reads the
// setting anew.
void AppWindow::follow_system_theme() {
  // DWMWA_USE_IMMERSIVE_DARK_MODE; dwmapi is looked up, since it loads
  // user32 with it and older systems lack the attribute (they ignore it).
  constexpr DWORD kDarkMode = 20;
  using SetAttribute = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  static const auto set = [] {
    // Searched for in the system directory only. The module is never freed, as the function
    // pointer found in it is kept for later calls.
    HMODULE dwm = ::LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return dwm != nullptr ? reinterpret_cast<SetAttribute>(
                                reinterpret_cast<void*>(::GetProcAddress(dwm, "DwmSetWindowAttribute")))
                          : nullptr;
  }();
  if (set == nullptr) return;
  const BOOL dark = system_prefers_dark() ? TRUE : FALSE;
  set(window_, kDarkMode, &dark, sizeof dark);
}

void AppWindow::set_full_screen(bool on) {
  if (window_ == nullptr || on == full_screen_) return;
  if (on) {
    windowed_placement_.length = sizeof windowed_placement_;
    ::GetWindowPlacement(window_, &windowed_placement_);
    windowed_style_ = ::GetWindowLongPtrW(window_, GWL_STYLE);
    windowed_dpi_ = dpi_;
    ::SetWindowLongPtrW(window_, GWL_STYLE, (windowed_style_ & ~WS_OVERLAPPEDWINDOW) | WS_POPUP);
    cover_monitor();
  } else {
    // The DPI changed meanwhile (another monitor, another scale): the
    // window comes back at the size it would have had, scaled as Windows
    // scales a window that moves.
    if (dpi_ != windowed_dpi_ && windowed_dpi_ != 0) {
      RECT& normal = windowed_placement_.rcNormalPosition;
      normal.right = normal.left + MulDiv(normal.right - normal.left, static_cast<int>(dpi_), static_cast<int>(windowed_dpi_));
      normal.bottom = normal.top + MulDiv(normal.bottom - normal.top, static_cast<int>(dpi_), static_cast<int>(windowed_dpi_));
    }
    ::SetWindowLongPtrW(window_, GWL_STYLE, windowed_style_);
    ::SetWindowPlacement(window_, &windowed_placement_);
    ::SetWindowPos(window_, nullptr, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
  }
  full_screen_ = on;
}

// WM_NCCREATE brings the `this` that create() passed to CreateWindowExW. It is stored at once, and
// window_ with it, because further messages arrive before CreateWindowExW returns and handle()
// uses window_.
LRESULT CALLBACK AppWindow::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<AppWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->window_ = window;
  }
  auto* self = reinterpret_cast<AppWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  // Windows sends WM_GETMINMAXINFO before WM_NCCREATE, when no object is attached yet; such
  // messages get the default handling.
  if (self == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
  // The last message a window receives. Cutting both links here keeps later calls from using a
  // dead handle and the destructor from destroying the window twice.
  if (message == WM_NCDESTROY) {
    ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    self->window_ = nullptr;
    return ::DefWindowProcW(window, message, wparam, lparam);
  }
  return self->handle(message, wparam, lparam);
}

LRESULT AppWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      // A minimised window keeps the page at its size: a zero-sized
      // viewport would lay the page out again for nothing.
      if (wparam != SIZE_MINIMIZED && listener_.resized) {
        RECT client{};
        ::GetClientRect(window_, &client);
        listener_.resized(client);
      }
      return 0;
    case WM_MOVE:
      if (listener_.moved) listener_.moved();
      return 0;
    case WM_GETMINMAXINFO: {
      auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
      const Size minimum = outer_size(window_, {options_.min_width, options_.min_height});
      limits->ptMinTrackSize = {minimum.width, minimum.height};
      return 0;
    }
    case WM_DPICHANGED: {
      dpi_ = HIWORD(wparam);
      // In full screen the window keeps covering its monitor, whatever size
      // the system suggests for a framed window.
      if (full_screen_) {
        cover_monitor();
        return 0;
      }
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SETTINGCHANGE:
      if (lparam != 0 && std::wstring_view(reinterpret_cast<const wchar_t*>(lparam)) == L"ImmersiveColorSet") {
        follow_system_theme();
      }
      break;
    case WM_SETFOCUS:
      if (listener_.focused) listener_.focused();
      return 0;
    case WM_CLOSE:
      if (listener_.closing) listener_.closing();
      break;
    case WM_DESTROY:
      set_main_window(nullptr);
      if (listener_.destroying) listener_.destroying();
      ::PostQuitMessage(0);
      return 0;
    default:
      if (message >= WM_APP && message <= 0xBFFF && listener_.app_message) {
        listener_.app_message(message);
        return 0;
      }
      break;
  }
  return ::DefWindowProcW(window_, message, wparam, lparam);
}

}  // namespace ulmaren::platform::windows
