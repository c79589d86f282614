#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/credential_bridge.hpp"
#include "platform/linux/devtools_pipe.hpp"
#include "platform/linux/page_session.hpp"

namespace ulmaren::platform::linux_backend {

// Carries the page's credential calls, checked by the page channel, to the
// credential bridge, and the bridge's replies back into the document that
// asked. The bridge answers on its worker thread; the replies wait here until
// the thread that owns the pipe delivers them.
class CredentialRelay {
 public:
  // `wake` tells the pipe's thread that replies are waiting; any thread.
  CredentialRelay(CredentialStore* store, std::function<void()> wake);

  // One call of the app origin's top-level document, execution context `context_id`.
  void on_call(const std::string& session_id, std::int64_t context_id, const std::string& payload);
  // Hands every waiting reply to its document, if its page is still there.
  void deliver(DevToolsPipe& pipe, const PageSessions& pages);
  // Ends the bridge's worker; calls still queued for the store are dropped.
  void stop();

 private:
  struct pending_reply {
    std::string session_id;
    std::int64_t context_id;
    std::string reply;
  };

  CredentialStore* store_;
  const std::function<void()> wake_;
  std::mutex replies_mutex_;
  std::vector<pending_reply> replies_;
  // Declared last: its worker posts into the members above.
  std::unique_ptr<CredentialBridge> bridge_;
};

}  // namespace ulmaren::platform::linux_backend
