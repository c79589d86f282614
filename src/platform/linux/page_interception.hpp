#pragma once

#include <string>

#include "platform/linux/devtools_pipe.hpp"
#include "platform/web_view_host.hpp"

namespace ulmaren::platform::linux_backend {

// Has Chromium pause every request of a page under `app_origin` (Fetch domain)
// instead of sending it to the network.
void intercept_app_origin(DevToolsPipe& pipe, const std::string& session_id, const std::string& app_origin,
                          DevToolsPipe::ReplyHandler on_reply);

// Answers one paused request (the params of Fetch.requestPaused) with what
// `serve` gives for its URL, or fails it.
void answer_paused_request(DevToolsPipe& pipe, const std::string& session_id, const nlohmann::json& params,
                           const PageRequestHandler& serve);

}  // namespace ulmaren::platform::linux_backend
