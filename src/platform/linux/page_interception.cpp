/*
 * Turns Chromium's Fetch domain into a small in-process server for the app origin. One call
 * switches on pausing for that origin's URLs within a DevTools session; after that, each paused
 * request is looked up by URL through the caller's handler and goes back as a full response or a
 * failure. No state is kept here: the request id from the event ties an answer to its request.
 */
#include "platform/linux/page_interception.hpp"

#include <sodium.h>

#include <optional>
#include <string_view>
#include <utility>

namespace ulmaren::platform::linux_backend {
namespace {

using Json = nlohmann::json;

std::string to_base64(std::string_view bytes) {
  // The length macro counts the NUL that sodium writes: 4 bytes give 8 characters and a length of
  // 9.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

void intercept_app_origin(DevToolsPipe& pipe, const std::string& session_id, const std::string& app_origin,
                          DevToolsPipe::ReplyHandler on_reply) {
  // The slash before the star keeps longer host names that merely begin with the origin from
  // matching.
  pipe.send("Fetch.enable", {{"patterns", Json::array({{{"urlPattern", app_origin + "/*"}}})}}, session_id,
            std::move(on_reply));
}

void answer_paused_request(DevToolsPipe& pipe, const std::string& session_id, const Json& params,
                           const PageRequestHandler& serve) {
  const std::string request_id = params.value("requestId", std::string());
  const std::string url = params.value("request", Json::object()).value("url", std::string());
  std::optional<PageResponse> response;
  if (serve) response = serve(url);
  // An empty handler ends here too, so the request fails instead of staying paused.
  if (!response) {
    pipe.send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}}, session_id);
    return;
  }
  Json headers = Json::array();
  for (const auto& [name, value] : response->headers) headers.push_back({{"name", name}, {"value", value}});
  pipe.send("Fetch.fulfillRequest",
            {{"requestId", request_id},
             {"responseCode", response->status},
             {"responseHeaders", std::move(headers)},
             {"body", to_base64(response->body)}},
            session_id);
}

}  // namespace ulmaren::platform::linux_backend
