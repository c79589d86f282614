#include "platform/linux/devtools_session.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/linux/page_interception.hpp"
#include "platform/linux/page_scripts.hpp"

namespace ulmaren::platform::linux_backend {
namespace {

using Json = nlohmann::json;

// Granted to the app origin, so that no permission bubble ever shows. Chromium's
// Local Network Access checks treat the routed app origin as public and would
// block its requests to a service on loopback; the microphone is what a voice
// chat is for. The screen chooser of a share is the platform's own and stays.
constexpr const char* kGrantedPermissions[] = {"local-network-access", "local-network", "loopback-network",
                                               "microphone"};

std::string describe_error(const Json& reply) {
  const auto error = reply.find("error");
  if (error != reply.end() && error->is_object()) return error->value("message", std::string("unknown error"));
  return "unknown error";
}

}  // namespace

DevToolsSession::DevToolsSession(DevToolsPipe& pipe, const WebViewOptions& options, CredentialRelay& credentials,
                                 KeyWatch& key_watch, std::function<void()> on_main_window_gone)
    : pipe_(pipe),
      options_(options),
      on_main_window_gone_(std::move(on_main_window_gone)),
      bootstrap_(page_bootstrap_script(options.app_origin)),
      channel_(pipe, pages_, options.app_origin, credentials, key_watch) {}

void DevToolsSession::start() {
  for (const char* name : kGrantedPermissions) {
    // Not grantPermissions: it denies every permission it does not list, the
    // screen share among them. A Chromium that does not know one of the local
    // network names has no such check and answers with an error we can ignore.
    pipe_.send("Browser.setPermission",
               {{"permission", {{"name", name}}}, {"setting", "granted"}, {"origin", options_.app_origin}});
  }
  pipe_.send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, {},
             [this](const Json& reply) { note_setup_failure("Target.setAutoAttach", reply); });
}

void DevToolsSession::on_event(const Json& event) {
  const std::string method = event.value("method", std::string());
  const std::string session = event.value("sessionId", std::string());
  const Json empty = Json::object();
  const auto params_it = event.find("params");
  const Json& params = params_it != event.end() ? *params_it : empty;

  if (method == "Target.attachedToTarget") {
    on_attached(params);
  } else if (method == "Target.detachedFromTarget") {
    on_detached(params.value("sessionId", std::string()));
  } else if (!pages_.contains(session)) {
    return;
  } else if (method == "Fetch.requestPaused") {
    auto& page = pages_[session];
    page.served = true;
    if (page.prepared) {
      answer_paused_request(pipe_, session, params, options_.serve);
    } else {
      page.waiting_requests.push_back(params);
    }
  } else if (method == "Runtime.bindingCalled") {
    channel_.on_binding_called(session, pages_[session], params);
  } else if (method == "Runtime.executionContextCreated") {
    on_context_created(session, params);
  } else if (method == "Runtime.executionContextDestroyed") {
    const auto id = params.value("executionContextId", std::int64_t{0});
    pages_[session].contexts.erase(id);
    channel_.context_gone(session, id);
  } else if (method == "Runtime.executionContextsCleared") {
    forget_contexts(session);
  } else if (method == "Page.frameResized") {
    geometry_.keep_minimum_size(session);
  } else if (method == "Page.loadEventFired" && session == main_session_) {
    forget_earlier_pages(session);
  }
}

void DevToolsSession::on_attached(const Json& params) {
  const std::string session = params.value("sessionId", std::string());
  const Json info = params.value("targetInfo", Json::object());
  if (info.value("type", std::string()) != "page") {
    // Anything else (workers and the like) only needs to be let go.
    pipe_.send("Runtime.runIfWaitingForDebugger", Json::object(), session);
    return;
  }
  pages_[session].target_id = info.value("targetId", std::string());

  // Interception, the page's binding and its bootstrap script must all be in
  // place before a document of the app origin may load. Fetch.enable is
  // answered by the browser, the other two by the renderer, which on a cold
  // start is still being launched. The start page is asked for as soon as
  // interception is on, so that its request and the launch overlap, and its
  // answer waits for the renderer's two: a document committed before them
  // could land in a process that never got the script.
  const bool main_window = main_session_.empty();
  if (main_window) main_session_ = session;
  const std::string url = main_window ? options_.start_url : info.value("url", std::string());
  auto waiting = std::make_shared<int>(3);
  const auto prepare_step = [this, session, main_window, url, waiting](std::string_view method) {
    return [this, session, main_window, url, waiting, method](const Json& reply) {
      note_setup_failure(method, reply);
      if (reply.contains("error") || --*waiting != 0 || !pages_.contains(session)) return;
      on_prepared(session, main_window, url);
    };
  };
  const auto setup = [this, session](const char* method, Json params_for) {
    pipe_.send(method, std::move(params_for), session,
               [this, method](const Json& reply) { note_setup_failure(method, reply); });
  };
  setup("Page.enable", Json::object());
  setup("Runtime.enable", Json::object());
  channel_.add_binding(session, prepare_step("Runtime.addBinding"));
  pipe_.send("Page.addScriptToEvaluateOnNewDocument", {{"source", bootstrap_}}, session,
             prepare_step("Page.addScriptToEvaluateOnNewDocument"));
  intercept_app_origin(pipe_, session, options_.app_origin,
                      [this, session, main_window, prepared = prepare_step("Fetch.enable")](const Json& reply) {
                        if (!reply.contains("error") && main_window && pages_.contains(session)) {
                          open_start_page(session);
                        }
                        prepared(reply);
                      });
  geometry_.size(session);
  pipe_.send("Runtime.runIfWaitingForDebugger", Json::object(), session,
             [this](const Json& reply) { note_setup_failure("Runtime.runIfWaitingForDebugger", reply); });
}

// The main window's own first request of the start page went to the request
// sink, unserved; now that interception is on the page is asked for again, and
// the new navigation replaces the waiting one.
void DevToolsSession::open_start_page(const std::string& session_id) {
  pipe_.send("Page.navigate", {{"url", options_.start_url}}, session_id, [this](const Json& reply) {
    note_setup_failure("Page.navigate", reply);
    if (!reply.contains("error")) page_ready_ = true;
  });
}

// Should anything have committed in the main window before the start page
// (the first request failing instead of waiting), it would be a step back out
// of the app: the app is one page, so once a page of the app origin has loaded
// in the main window, the history is cut back to it. Asked after the load,
// when the browser has the page's entry for certain.
void DevToolsSession::forget_earlier_pages(const std::string& session_id) {
  pipe_.send("Page.getNavigationHistory", Json::object(), session_id, [this, session_id](const Json& reply) {
    const Json result = reply.value("result", Json::object());
    const Json entries = result.value("entries", Json::array());
    const auto current = result.value("currentIndex", std::int64_t{-1});
    if (!entries.is_array() || entries.size() < 2 || current < 0 || current >= std::ssize(entries)) return;
    const std::string url = entries[static_cast<std::size_t>(current)].value("url", std::string());
    if (url.rfind(options_.app_origin + "/", 0) == 0 && pages_.contains(session_id)) {
      pipe_.send("Page.resetNavigationHistory", Json::object(), session_id);
    }
  });
}

// With interception on and the binding and script in place, the page's
// requests that waited are answered; any other page of the app origin that did
// not come through the shell (it started before interception could take
// effect) is loaded again.
void DevToolsSession::on_prepared(const std::string& session_id, bool main_window, const std::string& url) {
  auto& page = pages_[session_id];
  page.prepared = true;
  for (const Json& params : std::exchange(page.waiting_requests, {})) {
    answer_paused_request(pipe_, session_id, params, options_.serve);
  }
  const bool in_app = url.rfind(options_.app_origin + "/", 0) == 0;
  if (main_window || page.served || !in_app) return;
  pipe_.send("Page.navigate", {{"url", url}}, session_id,
             [this](const Json& reply) { note_setup_failure("Page.navigate", reply); });
}

void DevToolsSession::on_detached(const std::string& session_id) {
  if (pages_.contains(session_id)) forget_contexts(session_id);
  pages_.erase(session_id);
  // The main window is gone: the process ends with it, and the browser must
  // not linger with anything it opened from there.
  if (session_id == main_session_ && page_ready_) on_main_window_gone_();
}

void DevToolsSession::on_context_created(const std::string& session_id, const Json& params) {
  const Json context = params.value("context", Json::object());
  const Json aux = context.value("auxData", Json::object());
  const auto id = context.value("id", std::int64_t{0});
  pages_[session_id].contexts[id] = ExecutionContext{context.value("origin", std::string()),
                                                     aux.value("frameId", std::string()), aux.value("isDefault", false)};
  geometry_.on_context_created(session_id);
}

void DevToolsSession::forget_contexts(const std::string& session_id) {
  auto& contexts = pages_[session_id].contexts;
  for (const auto& [id, context] : contexts) channel_.context_gone(session_id, id);
  contexts.clear();
}

void DevToolsSession::note_setup_failure(std::string_view method, const Json& reply) {
  if (!reply.contains("error") || page_ready_ || setup_error_) return;
  setup_error_ = "the web view refused " + std::string(method) + ": " + describe_error(reply);
}

void DevToolsSession::raise_main_window(std::function<void()> then) {
  if (!pages_.contains(main_session_)) return;
  geometry_.raise(main_session_, std::move(then));
}

void DevToolsSession::deliver_credential_replies() { channel_.deliver_credential_replies(); }

}  // namespace ulmaren::platform::linux_backend
