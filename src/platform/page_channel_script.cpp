/*
 * Joins the credential and push-to-talk page scripts into one function expression over a single
 * send, then routes each host message by whether its ptt field is a string.
 */
#include "platform/page_channel_script.hpp"

#include "platform/credential_client_script.hpp"
#include "platform/push_to_talk_client_script.hpp"

namespace ulmaren::platform {
namespace {

constexpr std::string_view kTemplate = R"js(((send) => {
  const credentials = (@CREDENTIALS@)(send);
  const pushToTalk = (@PUSH_TO_TALK@)(send);
  if (!credentials || !pushToTalk) return null;
  return (message) => {
    if (!message || typeof message !== 'object') return;
    if (typeof message.ptt === 'string') pushToTalk(message);
    else credentials(message);
  };
}))js";

void replace(std::string& text, std::string_view placeholder, const std::string& value) {
  // The placeholder must be present: otherwise find gives npos and replace throws
  // std::out_of_range. Only its first occurrence is replaced.
  text.replace(text.find(placeholder), placeholder.size(), value);
}

}  // namespace

std::string page_channel_client_script(std::string_view app_origin) {
  std::string script(kTemplate);
  replace(script, "@CREDENTIALS@", credential_client_script(app_origin));
  // Searches the credential script inserted above too, so that script must not contain this
  // placeholder.
  replace(script, "@PUSH_TO_TALK@", push_to_talk_client_script(app_origin));
  return script;
}

}  // namespace ulmaren::platform
