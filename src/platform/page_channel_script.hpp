#pragma once

#include <string>
#include <string_view>

namespace ulmaren::platform {

// What every web view's bootstrap script hands its transport to: a
// JavaScript function expression that takes `send(text)` and, in the app
// origin's top-level document only, defines window.ulmarenCredentials and
// window.electron over that one channel, returning the function the transport
// hands every message from the host to (an object: a credential reply, or a
// push-to-talk message, which carries "ptt"). Anywhere else it defines
// nothing and returns null.
std::string page_channel_client_script(std::string_view app_origin);

}  // namespace ulmaren::platform
