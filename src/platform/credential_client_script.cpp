/*
 * Fills the page script's one variable part, the origin it compares with location.origin, into a
 * fixed template. In the script, each call parks its promise in a map under a fresh id, and the
 * returned function settles it when a reply carries that id.
 */
#include "platform/credential_client_script.hpp"

#include <nlohmann/json.hpp>

namespace ulmaren::platform {
namespace {

// An entry leaves the map before its promise settles, so a second reply with the same id is
// ignored.
constexpr std::string_view kTemplate = R"js(((send) => {
  if (window.top !== window || location.origin !== @ORIGIN@) return null;

  const pending = new Map();
  let nextId = Math.floor(Math.random() * 2 ** 40);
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
  Object.defineProperty(window, 'ulmarenCredentials', {
    enumerable: true,
    value: Object.freeze({
      get: (key) => call({ op: 'get', key }),
      set: (key, value) => call({ op: 'set', key, value }).then(() => undefined),
      remove: (key) => call({ op: 'remove', key }).then(() => undefined),
    }),
  });
  return (reply) => {
    const entry = reply && typeof reply === 'object' && pending.get(reply.id);
    if (!entry) return;
    pending.delete(reply.id);
    if (reply.ok) entry.resolve(reply.value === undefined ? null : reply.value);
    else entry.reject(new Error(String(reply.error)));
  };
}))js";

}  // namespace

std::string credential_client_script(std::string_view app_origin) {
  std::string script(kTemplate);
  const std::string_view placeholder = "@ORIGIN@";
  // The JSON dump supplies the quotes and escapes, so x arrives as "x" and the template must not
  // quote the marker itself.
  script.replace(script.find(placeholder), placeholder.size(), nlohmann::json(app_origin).dump());
  return script;
}

}  // namespace ulmaren::platform
