#pragma once

// The program's one top-level window, which the web view fills: made hidden,
// sized for its monitor's DPI, shown once there is something to show, with
// the page's background colour behind it, a title bar that follows the
// system's light or dark mode, and full screen on request.

#include <windows.h>

#include <functional>
#include <string>

#include "common/result.hpp"
#include "platform/web_view_host.hpp"

namespace ulmaren::platform::windows {

class AppWindow {
 public:
  // What the window tells its owner, on the window's thread.
  struct Listener {
    std::function<void(RECT content)> resized;  // not called when minimised
    std::function<void()> moved;
    std::function<void()> focused;
    std::function<void()> closing;     // asked to close; it goes next
    std::function<void()> destroying;  // before the window goes
    std::function<void(UINT message)> app_message;  // WM_APP and above
  };

  AppWindow(const WindowOptions& options, Listener listener);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  Result<void> create();
  HWND handle() const { return window_; }
  // Shows the window and brings it to the front, restoring it if minimised;
  // a maximised or full-screen window stays as it is.
  void show();
  // Covers the window's monitor, or puts it back where and as it was.
  void set_full_screen(bool on);

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  void place();
  void cover_monitor();
  void follow_system_theme();

  WindowOptions options_;
  Listener listener_;
  HWND window_ = nullptr;
  HBRUSH background_ = nullptr;
  bool full_screen_ = false;
  // The window's DPI as WM_DPICHANGED last told it, and as it was when full
  // screen began.
  UINT dpi_ = 96;
  UINT windowed_dpi_ = 96;
  LONG_PTR windowed_style_ = 0;
  WINDOWPLACEMENT windowed_placement_{};
};

}  // namespace ulmaren::platform::windows
