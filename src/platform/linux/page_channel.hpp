#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/key_watch.hpp"
#include "platform/linux/credential_relay.hpp"
#include "platform/linux/devtools_pipe.hpp"
#include "platform/linux/page_session.hpp"
#include "platform/push_to_talk_bridge.hpp"

namespace ulmaren::platform::linux_backend {

// The one channel between the page and the shell: the DevTools binding up,
// Runtime.evaluate of the page's receive function down. Only calls of the app
// origin's own top-level document are taken; push-to-talk calls drive the key
// watch, everything else goes to the credential store. A press of the key
// goes to the document that set it up, while it is still there. Runs on the
// thread that owns the pipe, which is also the one the key watch's presses
// arrive on.
class PageChannel {
 public:
  // Every argument is the caller's and outlives this object.
  PageChannel(DevToolsPipe& pipe, const PageSessions& pages, std::string app_origin,
              CredentialRelay& credentials, KeyWatch& key_watch);

  // Gives the page the binding its bootstrap script takes the calls from.
  void add_binding(const std::string& session_id, DevToolsPipe::ReplyHandler on_reply);
  // One Runtime.bindingCalled of `page`.
  void on_binding_called(const std::string& session_id, const PageSession& page,
                         const nlohmann::json& params);
  // A document of the page is gone: its context was destroyed or cleared, or
  // the page was detached.
  void context_gone(const std::string& session_id, std::int64_t context_id);
  // Hands every waiting credential reply to its document.
  void deliver_credential_replies();

 private:
  void send(const std::string& session_id, std::int64_t context_id, const std::string& message);

  DevToolsPipe& pipe_;
  const PageSessions& pages_;
  const std::string app_origin_;
  CredentialRelay& credentials_;
  PushToTalkBridge push_to_talk_;
};

}  // namespace ulmaren::platform::linux_backend
