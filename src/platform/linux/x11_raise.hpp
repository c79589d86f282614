#pragma once

#include <sys/types.h>

namespace ulmaren::platform::linux_backend {

// Brings the visible top-level X windows of process `pid` to the front of the
// display named by DISPLAY; does nothing without one. Chromium's own
// activation (Page.bringToFront) was seen to leave its window under another
// one now and then, on an X server without a window manager.
void raise_windows_of(pid_t pid);

}  // namespace ulmaren::platform::linux_backend
