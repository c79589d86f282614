#pragma once

#include <string>
#include <string_view>

namespace ulmaren::platform::windows {

// Runs in every document before the page's own scripts. Only the app
// origin's top-level document gets window.ulmarenCredentials (see
// credential_client_script.hpp); its calls go out over
// chrome.webview.postMessage as the bridge's JSON text and the replies come
// back as web messages.
std::string page_bootstrap_script(std::string_view app_origin);

}  // namespace ulmaren::platform::windows
