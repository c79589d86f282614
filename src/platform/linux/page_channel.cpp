#include "platform/linux/page_channel.hpp"

#include <charconv>
#include <utility>

#include "platform/linux/page_scripts.hpp"

namespace ulmaren::platform::linux_backend {
namespace {

using Json = nlohmann::json;

// The push-to-talk bridge knows a document by one text: its context id and
// the page's session id.
std::string document_name(const std::string& session_id, std::int64_t context_id) {
  return std::to_string(context_id) + ":" + session_id;
}

}  // namespace

PageChannel::PageChannel(DevToolsPipe& pipe, const PageSessions& pages, std::string app_origin,
                         CredentialRelay& credentials, KeyWatch& key_watch)
    : pipe_(pipe),
      pages_(pages),
      app_origin_(std::move(app_origin)),
      credentials_(credentials),
      push_to_talk_(key_watch, [this](const std::string& document, const std::string& message) {
        const auto colon = document.find(':');
        std::int64_t context_id = 0;
        std::from_chars(document.data(), document.data() + colon, context_id);
        send(document.substr(colon + 1), context_id, message);
      }) {}

void PageChannel::add_binding(const std::string& session_id, DevToolsPipe::ReplyHandler on_reply) {
  pipe_.send("Runtime.addBinding", {{"name", kCredentialBinding}}, session_id, std::move(on_reply));
}

void PageChannel::on_binding_called(const std::string& session_id, const PageSession& page,
                                    const Json& params) {
  if (params.value("name", std::string()) != kCredentialBinding) return;
  const auto context_id = params.value("executionContextId", std::int64_t{0});
  const auto context = page.contexts.find(context_id);
  // Only the app origin's own top-level document may use the bridges; the
  // bootstrap script already hides the binding from everything else.
  if (context == page.contexts.end() || !context->second.is_default ||
      context->second.origin != app_origin_ || context->second.frame_id != page.target_id) {
    return;
  }
  const std::string payload = params.value("payload", std::string());
  if (push_to_talk_.handle(document_name(session_id, context_id), payload)) return;
  credentials_.on_call(session_id, context_id, payload);
}

void PageChannel::context_gone(const std::string& session_id, std::int64_t context_id) {
  push_to_talk_.document_gone(document_name(session_id, context_id));
}

void PageChannel::deliver_credential_replies() { credentials_.deliver(pipe_, pages_); }

void PageChannel::send(const std::string& session_id, std::int64_t context_id,
                       const std::string& message) {
  // A press that comes as the document goes (a reload, the window closing)
  // reaches no one.
  const auto page = pages_.find(session_id);
  if (page == pages_.end() || !page->second.contexts.contains(context_id)) return;
  pipe_.send(
      "Runtime.evaluate",
      {{"expression", "globalThis." + std::string(kCredentialReplyFunction) + "(" + message + ")"},
       {"contextId", context_id},
       {"silent", true}},
      session_id);
}

}  // namespace ulmaren::platform::linux_backend
