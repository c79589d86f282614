/*
 * Builds the page script that turns window.electron calls into JSON text for send, and host
 * messages into calls of the callbacks the page registered.
 */
#include "platform/push_to_talk_client_script.hpp"

#include <nlohmann/json.hpp>

namespace ulmaren::platform {
namespace {

// Each callback slot holds one function: a later registration replaces the earlier one, and a
// non-function clears it. defineProperty leaves the property non-configurable, so a second run in
// the same document would throw.
constexpr std::string_view kTemplate = R"js(((send) => {
  if (window.top !== window || location.origin !== @ORIGIN@) return null;

  let onToggle = null;
  let onResult = null;
  const post = (message) => send(JSON.stringify(message));
  Object.defineProperty(window, 'electron', {
    enumerable: true,
    value: Object.freeze({
      onPTTToggle: (callback) => { onToggle = typeof callback === 'function' ? callback : null; },
      onPTTRegResult: (callback) => { onResult = typeof callback === 'function' ? callback : null; },
      // No key's code is longer than this; anything else names no key, and
      // the host answers false for it without carrying it whole.
      pttRegister: (code) => { post({ ptt: 'register', code: typeof code === 'string' ? code.slice(0, 64) : '' }); },
      pttUnregister: () => { post({ ptt: 'unregister' }); },
      pttSetEnabled: (enabled) => { post({ ptt: 'enable', enabled: enabled === true }); },
    }),
  });
  return (message) => {
    if (message.ptt === 'toggle') {
      if (onToggle) onToggle();
    } else if (message.ptt === 'registered') {
      if (onResult) onResult(message.ok === true);
    }
  };
}))js";

}  // namespace

std::string push_to_talk_client_script(std::string_view app_origin) {
  std::string script(kTemplate);
  const std::string_view placeholder = "@ORIGIN@";
  script.replace(script.find(placeholder), placeholder.size(), nlohmann::json(app_origin).dump());
  return script;
}

}  // namespace ulmaren::platform
