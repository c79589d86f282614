#pragma once

#include <windows.h>

namespace ulmaren::platform::windows {

// The main window, once it exists, for the dialogs it owns; null before and
// after. Any thread may ask.
void set_main_window(HWND window);
HWND main_window();

}  // namespace ulmaren::platform::windows
