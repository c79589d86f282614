#include "platform/windows/credential_channel.hpp"

#include <string_view>
#include <utility>

#include "platform/web_view_rules.hpp"
#include "platform/windows/com_support.hpp"

namespace ulmaren::platform::windows {

CredentialChannel::CredentialChannel(std::string app_origin, CredentialStore* store, HWND window,
                                     UINT replies_ready)
    : app_origin_(std::move(app_origin)), store_(store), outbox_(std::make_shared<Outbox>()) {
  outbox_->window = window;
  outbox_->message = replies_ready;
}

CredentialChannel::~CredentialChannel() { stop(); }

void CredentialChannel::stop() {
  {
    std::lock_guard lock(outbox_->mutex);
    outbox_->window = nullptr;
    outbox_->replies.clear();
  }
  push_to_talk_ = nullptr;
  bridge_.reset();
  web_view_ = nullptr;
}

Result<void> CredentialChannel::attach(ICoreWebView2* web_view) {
  web_view_ = web_view;
  EventRegistrationToken token;
  const HRESULT messages = web_view->add_WebMessageReceived(
      make_handler<ICoreWebView2WebMessageReceivedEventHandler, IID_ICoreWebView2WebMessageReceivedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            receive(args);
            return S_OK;
          })
          .get(),
      &token);
  if (FAILED(messages)) return make_error("the web view cannot carry the page's messages: " + describe(messages));
  // A new document begins when a navigation commits: ContentLoading, before
  // its first script. NavigationStarting would also count a redirect, a
  // navigation cancelled or turned into a download, none of which replaces
  // the document that waits for its replies.
  const HRESULT navigations = web_view->add_ContentLoading(
      make_handler<ICoreWebView2ContentLoadingEventHandler, IID_ICoreWebView2ContentLoadingEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
            if (push_to_talk_) push_to_talk_->document_gone(std::to_string(document_));
            ++document_;
            return S_OK;
          })
          .get(),
      &token);
  if (FAILED(navigations)) return make_error("the web view cannot report navigations: " + describe(navigations));
  return {};
}

void CredentialChannel::receive(ICoreWebView2WebMessageReceivedEventArgs* args) {
  if (web_view_ == nullptr) return;
  CoString source;
  CoString message;
  if (FAILED(args->get_Source(&source.text))) return;
  // Not a string (postMessage of an object): not ours.
  if (FAILED(args->TryGetWebMessageAsString(&message.text)) || message.text == nullptr) return;
  const std::wstring_view text(message.text);
  // This event carries only the top-level document's messages; a frame's
  // arrive on its own ICoreWebView2Frame, where nobody listens.
  auto payload = accepted_credential_message(
      source.utf8(), app_origin_, /*from_top_level_document=*/true,
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
  if (!payload) return;
  if (push_to_talk_ && push_to_talk_->handle(std::to_string(document_), *payload)) return;
  if (!bridge_) bridge_ = std::make_unique<CredentialBridge>(store_);
  bridge_->handle(*payload, [outbox = outbox_, document = document_](std::string reply) {
    std::lock_guard lock(outbox->mutex);
    if (outbox->window == nullptr) return;
    outbox->replies.push_back({document, std::move(reply)});
    ::PostMessageW(outbox->window, outbox->message, 0, 0);
  });
}

void CredentialChannel::deliver_replies() {
  std::deque<PendingReply> ready;
  {
    std::lock_guard lock(outbox_->mutex);
    ready.swap(outbox_->replies);
  }
  if (ready.empty() || !showing_app_page()) return;
  for (const auto& reply : ready) {
    if (reply.document != document_) continue;
    if (const auto json = to_wide(reply.text)) web_view_->PostWebMessageAsJson(json->c_str());
  }
}

void CredentialChannel::post(const std::string& document, const std::string& json) {
  if (document != std::to_string(document_) || !showing_app_page()) return;
  if (const auto wide = to_wide(json)) web_view_->PostWebMessageAsJson(wide->c_str());
}

bool CredentialChannel::showing_app_page() {
  if (web_view_ == nullptr) return false;
  CoString source;
  return SUCCEEDED(web_view_->get_Source(&source.text)) && is_app_url(source.utf8(), app_origin_);
}

}  // namespace ulmaren::platform::windows
