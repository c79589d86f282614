#pragma once

#include <string>
#include <string_view>

namespace ulmaren::platform::windows {

// Runs in every document before the page's own scripts. Only the app
// origin's top-level document gets window.ulmarenCredentials and
// window.electron (see page_channel_script.hpp); their calls go out over
// chrome.webview.postMessage as the bridges' JSON text and the host's replies
// and push-to-talk messages come back as web messages.
std::string page_bootstrap_script(std::string_view app_origin);

}  // namespace ulmaren::platform::windows
