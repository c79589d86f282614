#pragma once

// The credential bridge over the web view's message channel: the page's
// calls arrive as web messages of the app origin's top-level document, the
// store works on the bridge's thread, and each reply goes back to the
// document that asked, never to one that replaced it. The push-to-talk calls
// share the channel and its checks.

#include <windows.h>

#include <WebView2.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.hpp"
#include "platform/credential_bridge.hpp"
#include "platform/push_to_talk_bridge.hpp"

namespace ulmaren::platform::windows {

class CredentialChannel {
 public:
  // Replies are announced by posting `replies_ready` to `window`, whose
  // thread then calls deliver_replies().
  CredentialChannel(std::string app_origin, CredentialStore* store, HWND window, UINT replies_ready);
  ~CredentialChannel();
  CredentialChannel(const CredentialChannel&) = delete;
  CredentialChannel& operator=(const CredentialChannel&) = delete;

  Result<void> attach(ICoreWebView2* web_view);
  // The push-to-talk calls travel the same checked channel: `bridge` takes
  // them before the credential bridge sees what is left, and hears of each
  // document that goes. Documents are named by their number.
  void carry_push_to_talk(PushToTalkBridge* bridge) { push_to_talk_ = bridge; }
  // Sends `json` to the page now, if `document` is still the one shown.
  void post(const std::string& document, const std::string& json);
  void deliver_replies();
  // No more replies: the window is going.
  void stop();

 private:
  void receive(ICoreWebView2WebMessageReceivedEventArgs* args);
  bool showing_app_page();

  struct PendingReply {
    std::uint64_t document;
    std::string text;
  };
  const std::string app_origin_;
  CredentialStore* const store_;
  ICoreWebView2* web_view_ = nullptr;
  PushToTalkBridge* push_to_talk_ = nullptr;
  // Counts the top-level documents, as their navigations commit.
  std::uint64_t document_ = 0;
  // Shared with the bridge's thread.
  struct Outbox {
    std::mutex mutex;
    HWND window;
    UINT message;
    std::deque<PendingReply> replies;
  };
  std::shared_ptr<Outbox> outbox_;
  // Declared last: its worker posts into the outbox.
  std::unique_ptr<CredentialBridge> bridge_;
};

}  // namespace ulmaren::platform::windows
