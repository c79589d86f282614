#pragma once

#include <string>
#include <string_view>

namespace ulmaren::platform {

// The page side of the push-to-talk bridge: a JavaScript function expression
// that takes the transport's `send(text)` and, in the app origin's top-level
// document only, defines window.electron with the five operations the page
// uses (onPTTToggle, onPTTRegResult, pttRegister, pttUnregister,
// pttSetEnabled), and returns the function the transport hands each of the
// host's push-to-talk messages to, as an object. Anywhere else it defines
// nothing and returns null. The calls and messages are those of
// push_to_talk_bridge.hpp.
std::string push_to_talk_client_script(std::string_view app_origin);

}  // namespace ulmaren::platform
