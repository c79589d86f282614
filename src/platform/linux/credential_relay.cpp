/*
 * A page's call goes to the bridge, whose reply is queued under a mutex before wake_ runs;
 * deliver() later turns each queued reply into a script evaluated in the context that called.
 */
#include "platform/linux/credential_relay.hpp"

#include <utility>

#include "platform/linux/page_scripts.hpp"

namespace ulmaren::platform::linux_backend {

CredentialRelay::CredentialRelay(CredentialStore* store, std::function<void()> wake)
    : store_(store), wake_(std::move(wake)) {}

void CredentialRelay::on_call(const std::string& session_id, std::int64_t context_id, const std::string& payload) {
  // Made on the first call, so stop() has nothing to end when no page has called.
  if (!bridge_) bridge_ = std::make_unique<CredentialBridge>(store_);
  bridge_->handle(payload, [this, session_id, context_id](std::string reply) {
    {
      std::lock_guard lock(replies_mutex_);
      replies_.push_back({session_id, context_id, std::move(reply)});
    }
    // Runs after the push, so the woken thread finds the reply, and outside the lock, so it need
    // not wait for it.
    wake_();
  });
}

void CredentialRelay::deliver(DevToolsPipe& pipe, const PageSessions& pages) {
  std::vector<pending_reply> ready;
  {
    std::lock_guard lock(replies_mutex_);
    // Swapping empties the queue in one short step, and the sends below run without holding up the
    // worker.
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
