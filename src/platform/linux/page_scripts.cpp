/*
 * Builds the JavaScript that sets up a document ahead of the page's own scripts. The text is a
 * fixed template with three kinds of placeholder, filled in on a fresh copy at each call, so no
 * state is kept between calls. The two names go in as quoted JavaScript strings, the client script
 * as raw code.
 */
#include "platform/linux/page_scripts.hpp"

#include <nlohmann/json.hpp>

#include "platform/page_channel_script.hpp"

namespace ulmaren::platform::linux_backend {
namespace {

// The listeners are added before the binding is looked up, so they also work in a document where
// the early return ends the script. They listen in the capture phase on window, ahead of handlers
// on elements. The client must be an expression that can be called with the binding; a falsy
// result defines no receive function. defineProperty leaves that function read-only, so page code
// cannot replace it.
constexpr std::string_view kTemplate = R"js((() => {
  const isFileDrag = (event) => {
    const types = event.dataTransfer && event.dataTransfer.types;
    return !!types && Array.prototype.includes.call(types, 'Files');
  };
  const refuseFileDrag = (event) => {
    if (!isFileDrag(event)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    if (event.type !== 'drop') event.dataTransfer.dropEffect = 'none';
  };
  for (const type of ['dragenter', 'dragover', 'drop']) {
    window.addEventListener(type, refuseFileDrag, true);
  }

  // The browser's own navigation, reload and window commands: a desktop
  // program has none of them. An app window lets the page see every key
  // first, and a key whose default is prevented never reaches the browser.
  // Editing keys (copy, paste, undo) and zoom stay.
  const browserKey = (event) => {
    const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
    const ctrl = event.ctrlKey || event.metaKey;
    if (key === 'F5' || key === 'F3' || key === 'F6' || key === 'F7' || key === 'F12') return true;
    if (key.startsWith('Browser')) return true;
    if (event.altKey && !ctrl && ['ArrowLeft', 'ArrowRight', 'Home', 'f', 'e'].includes(key)) return true;
    if (!ctrl) return false;
    if (event.shiftKey && ['i', 'j', 'c', 'b', 'o', 'Delete'].includes(key)) return true;
    return ['r', 'n', 't', 'o', 's', 'p', 'u', 'h', 'j', 'd', 'f', 'g', 'l', 'e', 'k', 'F5', '['].includes(key)
      || key === ']';
  };
  window.addEventListener('keydown', (event) => {
    if (browserKey(event)) event.preventDefault();
  }, true);
  // The mouse's back and forward buttons.
  window.addEventListener('mouseup', (event) => {
    if (event.button === 3 || event.button === 4) event.preventDefault();
  }, true);
  // The browser's own context menu (back, reload, print, inspect); the page
  // opens its own menus, and text fields keep the editing menu.
  window.addEventListener('contextmenu', (event) => {
    const target = event.target;
    const editable = target instanceof Element && !!target.closest('input, textarea, [contenteditable]');
    if (!editable) event.preventDefault();
  }, true);

  const send = globalThis[@BINDING@];
  try { delete globalThis[@BINDING@]; } catch (_) {}
  if (typeof send !== 'function') return;
  const receive = @CLIENT@(send);
  if (receive) Object.defineProperty(globalThis, @REPLY@, { value: receive });
})();
)js";

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
  // The search resumes behind the inserted value, so a value that contains its own placeholder
  // cannot loop forever.
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

std::string page_bootstrap_script(std::string_view app_origin) {
  std::string script(kTemplate);
  // dump() adds the quotes: globalThis[@BINDING@] becomes globalThis["__ulmarenCredentials"], at
  // both places.
  replace_all(script, "@BINDING@", nlohmann::json(kCredentialBinding).dump());
  replace_all(script, "@REPLY@", nlohmann::json(kCredentialReplyFunction).dump());
  // Goes last, so the inserted client code is not searched for the other two placeholders.
  replace_all(script, "@CLIENT@", page_channel_client_script(app_origin));
  return script;
}

}  // namespace ulmaren::platform::linux_backend
