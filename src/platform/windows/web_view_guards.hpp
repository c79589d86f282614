#pragma once

// What the page may ask of the web view beyond its own document: devices
// (permissions), another top-level document, new windows, downloads; and
// what happens when one of the web view's processes fails. The decisions
// are web_view_rules.hpp's.

#include <WebView2.h>

#include <functional>
#include <string>

#include "common/result.hpp"

namespace ulmaren::platform::windows {

// `web_view_ended` is called when the browser process is gone.
Result<void> guard_web_view(ICoreWebView2* web_view, const std::string& app_origin,
                            std::function<void()> web_view_ended);

}  // namespace ulmaren::platform::windows
