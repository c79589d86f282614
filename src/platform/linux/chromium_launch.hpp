#pragma once

#include <string>

#include "common/result.hpp"
#include "platform/linux/child_process.hpp"
#include "platform/linux/devtools_pipe.hpp"
#include "platform/linux/request_sink.hpp"
#include "platform/web_view_host.hpp"

namespace ulmaren::platform::linux_backend {

// True when DISPLAY or WAYLAND_DISPLAY names a display to open a window on.
bool has_display();

struct LaunchedChromium {
  ChildProcess browser;
  DevToolsPipe pipe;
  // Where the app origin's requests that interception did not see wait; it
  // must stay open as long as the browser runs.
  RequestSink sink;
};

// The browser program to start, Debian's Chromium or $ULMAREN_CHROMIUM, once
// it is found executable and the profile in options.profile_dir is ready.
Result<std::string> prepare_chromium(const WebViewOptions& options);

// Starts `program` as an app window on the start page, with its DevTools pipe
// handed back. The window's first request, made before interception can be on,
// goes to the request sink; the start page is asked for again over the pipe.
Result<LaunchedChromium> start_chromium(const std::string& program, const WebViewOptions& options);

}  // namespace ulmaren::platform::linux_backend
