#pragma once

#include <string>

#include "common/result.hpp"
#include "platform/linux/child_process.hpp"
#include "platform/linux/devtools_pipe.hpp"
#include "platform/web_view_host.hpp"

namespace ulmaren::platform::linux_backend {

// The window opens on an empty document and is sent to the start page once
// interception is on: a request to the app origin made before that would go to
// whatever listens on the loopback port the .localhost name resolves to.
// Chromium makes an app window only of a web-safe URL (about:blank gives a
// tabbed browser window), and a data URL is one that asks nothing of the
// network. The document has the page's background, so that it never shows
// white should it draw before the start page replaces it.
std::string blank_page(const Colour& background);

// True when DISPLAY or WAYLAND_DISPLAY names a display to open a window on.
bool has_display();

struct LaunchedChromium {
  ChildProcess browser;
  DevToolsPipe pipe;
};

// The browser program to start, Debian's Chromium or $ULMAREN_CHROMIUM, once
// it is found executable and the profile in options.profile_dir is ready.
Result<std::string> prepare_chromium(const WebViewOptions& options);

// Starts `program` as an app window on the blank page, with its DevTools pipe
// handed back.
Result<LaunchedChromium> start_chromium(const std::string& program, const WebViewOptions& options);

}  // namespace ulmaren::platform::linux_backend
