#pragma once

// Every request of the app origin answered from the shell's serving code
// through WebResourceRequested; requests of other origins are left alone.

#include <WebView2.h>

#include <string>

#include "common/result.hpp"
#include "platform/web_view_host.hpp"

namespace ulmaren::platform::windows {

// `environment` makes the responses; it must outlive the web view's handlers.
Result<void> serve_app_origin(ICoreWebView2* web_view, ICoreWebView2Environment* environment,
                              const std::string& app_origin, PageRequestHandler serve);

}  // namespace ulmaren::platform::windows
