#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/key_watch.hpp"

namespace ulmaren::platform {

// The page-facing side of the push-to-talk key, common to every web view:
// the calls window.electron sends over the channel the credential calls use,
// and the two kinds of message the host sends back. The transport and its
// checks of origin and sender live in the backend, as for the credentials.
//
// Calls:    {"ptt": "register", "code": "<KeyboardEvent.code>"}
//           {"ptt": "unregister"}
//           {"ptt": "enable", "enabled": true|false}
// Messages: {"ptt": "toggle"}                       one press of the key
//           {"ptt": "registered", "ok": true|false} the outcome of a register

struct PushToTalkCall {
  enum class Op { kRegister, kUnregister, kSetEnabled };
  Op op = Op::kUnregister;
  std::string code;      // kRegister; empty when the page sent no text
  bool enabled = false;  // kSetEnabled
};

// What a payload of the page's channel is for the push-to-talk bridge.
struct ParsedPushToTalkPayload {
  // False: not a push-to-talk call at all, so it is the credential bridge's.
  bool is_push_to_talk = false;
  // Empty for a push-to-talk call that is malformed and is ignored.
  std::optional<PushToTalkCall> call;
};

ParsedPushToTalkPayload parse_push_to_talk_payload(std::string_view payload);

std::string push_to_talk_toggle_message();
std::string push_to_talk_registration_message(bool ok);

// Drives a KeyWatch from the page's calls and tells the page what happened.
// Only the document that made the calls hears of presses: a document that
// replaces it (a reload) starts with nothing watched, and a press never goes
// to one that is gone. Runs on the host's event-loop thread, the thread the
// watch's presses arrive on.
class PushToTalkBridge {
 public:
  // Hands one message to the document the host knows as `document`.
  using Send = std::function<void(const std::string& document, const std::string& message)>;

  PushToTalkBridge(KeyWatch& watch, Send send);
  ~PushToTalkBridge();
  PushToTalkBridge(const PushToTalkBridge&) = delete;
  PushToTalkBridge& operator=(const PushToTalkBridge&) = delete;

  // Takes one payload that arrived from `document` over the checked channel.
  // False when it is not a push-to-talk call and belongs to the credentials.
  bool handle(const std::string& document, std::string_view payload);
  // `document` is gone (navigated away, reloaded, closed): its key is released.
  void document_gone(const std::string& document);

 private:
  void run(const std::string& document, const PushToTalkCall& call);
  void forget_document();

  KeyWatch& watch_;
  Send send_;
  // The document that spoke last, whose key is watched; empty when none.
  std::string document_;
};

}  // namespace ulmaren::platform
