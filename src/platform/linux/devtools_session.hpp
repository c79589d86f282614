#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/key_watch.hpp"
#include "platform/linux/credential_relay.hpp"
#include "platform/linux/devtools_pipe.hpp"
#include "platform/linux/page_channel.hpp"
#include "platform/linux/page_session.hpp"
#include "platform/linux/window_geometry.hpp"
#include "platform/web_view_host.hpp"

namespace ulmaren::platform::linux_backend {

// What the shell says to Chromium over the DevTools pipe once it runs: every
// page is attached as it opens, gets the binding and bootstrap script and has
// the app origin intercepted before it may run, and the main window asks for
// the start page again as soon as interception is on.
class DevToolsSession {
 public:
  // Every argument is the caller's and outlives this object. `on_main_window_gone`
  // runs when the opened main window's page goes away.
  DevToolsSession(DevToolsPipe& pipe, const WebViewOptions& options, CredentialRelay& credentials,
                  KeyWatch& key_watch, std::function<void()> on_main_window_gone);

  // Grants the app origin its permissions and attaches to every page to come.
  void start();
  void on_event(const nlohmann::json& event);

  // The main window is on its way to the start page.
  bool page_ready() const { return page_ready_; }
  // Why Chromium refused a step of opening the window.
  const std::optional<std::string>& setup_error() const { return setup_error_; }

  // Restores and activates the main window; `then` runs once Chromium has.
  void raise_main_window(std::function<void()> then);
  void deliver_credential_replies();

 private:
  void on_attached(const nlohmann::json& params);
  void on_detached(const std::string& session_id);
  void forget_contexts(const std::string& session_id);
  void on_context_created(const std::string& session_id, const nlohmann::json& params);
  void open_start_page(const std::string& session_id);
  void forget_earlier_pages(const std::string& session_id);
  void on_prepared(const std::string& session_id, bool main_window, const std::string& url);
  void note_setup_failure(std::string_view method, const nlohmann::json& reply);

  DevToolsPipe& pipe_;
  const WebViewOptions& options_;
  const std::function<void()> on_main_window_gone_;
  const std::string bootstrap_;
  PageSessions pages_;
  PageChannel channel_;
  WindowGeometry geometry_{pipe_, pages_, options_.window};
  std::string main_session_;  // the main window's page
  bool page_ready_ = false;
  std::optional<std::string> setup_error_;
};

}  // namespace ulmaren::platform::linux_backend
