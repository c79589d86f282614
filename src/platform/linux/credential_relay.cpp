#include "platform/linux/credential_relay.hpp"

#include <utility>

#include "platform/linux/page_scripts.hpp"

namespace ulmaren::platform::linux_backend {

using Json = nlohmann::json;

CredentialRelay::CredentialRelay(CredentialStore* store, std::string app_origin, std::function<void()> wake)
    : store_(store), app_origin_(std::move(app_origin)), wake_(std::move(wake)) {}

void CredentialRelay::add_binding(DevToolsPipe& pipe, const std::string& session_id,
                                   DevToolsPipe::ReplyHandler on_reply) {
  pipe.send("Runtime.addBinding", {{"name", kCredentialBinding}}, session_id, std::move(on_reply));
}

void CredentialRelay::on_binding_called(const std::string& session_id, const PageSession& page, const Json& params) {
  if (params.value("name", std::string()) != kCredentialBinding) return;
  const auto context_id = params.value("executionContextId", std::int64_t{0});
  const auto context = page.contexts.find(context_id);
  // Only the app origin's own top-level document may use the store; the
  // bootstrap script already hides the binding from everything else.
  if (context == page.contexts.end() || !context->second.is_default || context->second.origin != app_origin_ ||
      context->second.frame_id != page.target_id) {
    return;
  }
  if (!bridge_) bridge_ = std::make_unique<CredentialBridge>(store_);
  bridge_->handle(params.value("payload", std::string()), [this, session_id, context_id](std::string reply) {
    {
      std::lock_guard lock(replies_mutex_);
      replies_.push_back({session_id, context_id, std::move(reply)});
    }
    wake_();
  });
}

void CredentialRelay::deliver(DevToolsPipe& pipe, const PageSessions& pages) {
  std::vector<pending_reply> ready;
  {
    std::lock_guard lock(replies_mutex_);
    ready.swap(replies_);
  }
  for (auto& r : ready) {
    // The document that asked may be gone (reload); the evaluate then fails
    // harmlessly, and the new document never sees the old answer.
    if (!pages.contains(r.session_id)) continue;
    pipe.send("Runtime.evaluate",
              {{"expression", "globalThis." + std::string(kCredentialReplyFunction) + "(" + r.reply + ")"},
               {"contextId", r.context_id},
               {"silent", true}},
              r.session_id);
  }
}

void CredentialRelay::stop() { bridge_.reset(); }

}  // namespace ulmaren::platform::linux_backend
