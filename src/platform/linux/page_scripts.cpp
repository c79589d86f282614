#include "platform/linux/page_scripts.hpp"

#include <nlohmann/json.hpp>

namespace ulmaren::platform::linux_backend {
namespace {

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

  const send = globalThis[@BINDING@];
  try { delete globalThis[@BINDING@]; } catch (_) {}
  if (typeof send !== 'function' || window.top !== window || location.origin !== @ORIGIN@) return;

  const pending = new Map();
  let nextId = 0;
  const call = (message) => new Promise((resolve, reject) => {
    const id = ++nextId;
    pending.set(id, { resolve, reject });
    try {
      send(JSON.stringify({ id, ...message }));
    } catch (error) {
      pending.delete(id);
      reject(error);
    }
  });
  Object.defineProperty(globalThis, @REPLY@, {
    value: (reply) => {
      const entry = reply && pending.get(reply.id);
      if (!entry) return;
      pending.delete(reply.id);
      if (reply.ok) entry.resolve(reply.value === undefined ? null : reply.value);
      else entry.reject(new Error(String(reply.error)));
    },
  });
  Object.defineProperty(window, 'ulmarenCredentials', {
    enumerable: true,
    value: Object.freeze({
      get: (key) => call({ op: 'get', key }),
      set: (key, value) => call({ op: 'set', key, value }).then(() => undefined),
      remove: (key) => call({ op: 'remove', key }).then(() => undefined),
    }),
  });
})();
)js";

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

std::string page_bootstrap_script(std::string_view app_origin) {
  std::string script(kTemplate);
  replace_all(script, "@BINDING@", nlohmann::json(kCredentialBinding).dump());
  replace_all(script, "@REPLY@", nlohmann::json(kCredentialReplyFunction).dump());
  replace_all(script, "@ORIGIN@", nlohmann::json(app_origin).dump());
  return script;
}

}  // namespace ulmaren::platform::linux_backend
