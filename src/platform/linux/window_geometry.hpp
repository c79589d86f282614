#pragma once

#include <functional>
#include <string>

#include "platform/linux/devtools_pipe.hpp"
#include "platform/linux/page_session.hpp"
#include "platform/web_view_host.hpp"

namespace ulmaren::platform::linux_backend {

// The main window's size and place, through the Browser domain: the content
// area sized as asked, the window centred on the screen it opened on, kept at
// its minimum size, and brought back to the front.
class WindowGeometry {
 public:
  // `pages` and `window` are the caller's and outlive this object.
  WindowGeometry(DevToolsPipe& pipe, PageSessions& pages, const WindowOptions& window);

  // Gives a newly attached page's window its content size.
  void size(const std::string& session_id);
  // A new document of the page: the first one tells the screen to centre on.
  void on_context_created(const std::string& session_id);
  // The page reported a resize.
  void keep_minimum_size(const std::string& session_id);
  // Restores the page's window if minimised and activates it; `then` runs
  // once Chromium has done so.
  void raise(const std::string& session_id, std::function<void()> then);

 private:
  void request_screen(const std::string& session_id);
  void place(const std::string& session_id, const nlohmann::json& screen);

  DevToolsPipe& pipe_;
  PageSessions& pages_;
  const WindowOptions& window_;
};

}  // namespace ulmaren::platform::linux_backend
