#include "platform/windows/page_script.hpp"

#include "platform/credential_client_script.hpp"

namespace ulmaren::platform::windows {
namespace {

constexpr std::string_view kTemplate = R"js((() => {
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
  script.replace(script.find(placeholder), placeholder.size(), credential_client_script(app_origin));
  return script;
}

}  // namespace ulmaren::platform::windows
