#pragma once

#include <string>
#include <string_view>

namespace ulmaren::platform::linux_backend {

// The DevTools binding the page's calls (credentials and push-to-talk) travel
// over, and the page-side function the host's messages are handed to.
inline constexpr std::string_view kCredentialBinding = "__ulmarenCredentials";
inline constexpr std::string_view kCredentialReplyFunction = "__ulmarenCredentialsReply";

// Runs in every document before the page's own scripts. The binding is taken
// off the global object at once, so no frame's scripts can reach it; only the
// app origin's top-level document keeps it, behind window.ulmarenCredentials
// and window.electron.
// File drags are refused at the window, so a dropped file never reaches the
// page and never makes the web view navigate to it. The browser's own keys
// for navigating, reloading, printing and opening windows, and its context
// menu outside text fields, are taken away.
std::string page_bootstrap_script(std::string_view app_origin);

}  // namespace ulmaren::platform::linux_backend
