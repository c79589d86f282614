#include "platform/windows/page_script.hpp"

#include "platform/page_channel_script.hpp"

namespace ulmaren::platform::windows {
namespace {

constexpr std::string_view kTemplate = R"js((() => {
  // The web view's context menu (back, reload, print, inspect) only where
  // it holds the editing commands: in text that can be edited. A checkbox,
  // a slider, a read-only field or contenteditable="false" gets none; the
  // page opens its own menus elsewhere.
  const textInputs = new Set(['text', 'search', 'email', 'url', 'tel', 'password', 'number']);
  const editableText = (target) => {
    if (target instanceof HTMLInputElement) return textInputs.has(target.type) && !target.disabled && !target.readOnly;
    if (target instanceof HTMLTextAreaElement) return !target.disabled && !target.readOnly;
    return target instanceof HTMLElement && target.isContentEditable;
  };
  window.addEventListener('contextmenu', (event) => {
    if (!editableText(event.target)) event.preventDefault();
  }, true);

  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  const receive = @CLIENT@((text) => webview.postMessage(text));
  if (receive) webview.addEventListener('message', (event) => receive(event.data));
})();
)js";

}  // namespace

std::string page_bootstrap_script(std::string_view app_origin) {
  std::string script(kTemplate);
  const std::string_view placeholder = "@CLIENT@";
  script.replace(script.find(placeholder), placeholder.size(), page_channel_client_script(app_origin));
  return script;
}

}  // namespace ulmaren::platform::windows
