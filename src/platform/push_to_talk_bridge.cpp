#include "platform/push_to_talk_bridge.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "platform/credential_bridge.hpp"

namespace ulmaren::platform {
namespace {

using nlohmann::json;

std::optional<PushToTalkCall> parse_call(const json& message, const std::string& name) {
  PushToTalkCall call;
  if (name == "register") {
    call.op = PushToTalkCall::Op::kRegister;
    const auto code = message.find("code");
    // Anything but a text names no key; the page still hears "false".
    if (code != message.end() && code->is_string()) call.code = code->get<std::string>();
    return call;
  }
  if (name == "unregister") {
    call.op = PushToTalkCall::Op::kUnregister;
    return call;
  }
  if (name == "enable") {
    const auto enabled = message.find("enabled");
    if (enabled == message.end() || !enabled->is_boolean()) return std::nullopt;
    call.op = PushToTalkCall::Op::kSetEnabled;
    call.enabled = enabled->get<bool>();
    return call;
  }
  return std::nullopt;
}

}  // namespace

ParsedPushToTalkPayload parse_push_to_talk_payload(std::string_view payload) {
  // The channel's one size limit, so that a payload too large for either
  // bridge is refused the same way by both.
  if (payload.size() > kMaxCredentialPayloadBytes) return {};
  const json message = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return {};
  const auto name = message.find("ptt");
  if (name == message.end()) return {};
  if (!name->is_string()) return {true, std::nullopt};
  return {true, parse_call(message, name->get_ref<const std::string&>())};
}

std::string push_to_talk_toggle_message() { return json{{"ptt", "toggle"}}.dump(); }

std::string push_to_talk_registration_message(bool ok) {
  return json{{"ptt", "registered"}, {"ok", ok}}.dump();
}

PushToTalkBridge::PushToTalkBridge(KeyWatch& watch, Send send)
    : watch_(watch), send_(std::move(send)) {
  // A key is watched only on behalf of document_, so a press always has one.
  watch_.on_press([this] { send_(document_, push_to_talk_toggle_message()); });
}

PushToTalkBridge::~PushToTalkBridge() {
  watch_.release();
  watch_.on_press(nullptr);
}

bool PushToTalkBridge::handle(const std::string& document, std::string_view payload) {
  const auto parsed = parse_push_to_talk_payload(payload);
  if (!parsed.is_push_to_talk) return false;
  if (parsed.call) run(document, *parsed.call);
  return true;
}

void PushToTalkBridge::document_gone(const std::string& document) {
  if (document == document_) forget_document();
}

void PushToTalkBridge::run(const std::string& document, const PushToTalkCall& call) {
  // A new document means the one that set the key up is gone.
  if (document != document_) forget_document();
  document_ = document;
  switch (call.op) {
    case PushToTalkCall::Op::kRegister: {
      const auto key = key_for_code(call.code);
      // An unknown code must not leave the previous key toggling under the
      // page's new choice.
      const bool ok = key ? watch_.watch(*key) : (watch_.release(), false);
      send_(document, push_to_talk_registration_message(ok));
      break;
    }
    case PushToTalkCall::Op::kUnregister:
      watch_.release();
      break;
    case PushToTalkCall::Op::kSetEnabled:
      watch_.set_enabled(call.enabled);
      break;
  }
}

void PushToTalkBridge::forget_document() {
  if (document_.empty()) return;
  watch_.release();
  watch_.set_enabled(true);
  document_.clear();
}

}  // namespace ulmaren::platform
