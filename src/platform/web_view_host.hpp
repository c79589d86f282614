#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace ulmaren::platform {

class CredentialStore;

// One answer to a request of the app origin, exactly as the page receives it.
struct PageResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers one request of the app origin from the thread that runs the host's
// event loop; nullopt fails the request.
using PageRequestHandler = std::function<std::optional<PageResponse>(std::string_view url)>;

struct Colour {
  unsigned char red = 0;
  unsigned char green = 0;
  unsigned char blue = 0;
};

struct WindowOptions {
  std::string title;
  // Content area, in logical pixels; the frame comes on top.
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // The page's background, shown before it draws.
  Colour background;
};

struct WebViewOptions {
  // Secure origin private to the application, e.g. "https://ulmaren.localhost";
  // every request under it goes to `serve`, never to the network.
  std::string app_origin;
  // The page the window opens, under app_origin.
  std::string start_url;
  WindowOptions window;
  // The web view's persistent data (local storage lives here).
  std::filesystem::path profile_dir;
  PageRequestHandler serve;
  // Offered to the app origin's top-level document as window.ulmarenCredentials;
  // null makes every call of the page fail. Not owned; must outlive the host.
  CredentialStore* credentials = nullptr;
};

// The main window with its web view. open() and run() belong to one thread,
// which also runs `serve`; close() and bring_to_front() may be called from any
// thread.
class WebViewHost {
 public:
  virtual ~WebViewHost() = default;

  // Creates the window and starts loading the start page. Returns once the
  // page is on its way, or the reason the window could not be created.
  virtual Result<void> open() = 0;
  // Runs the event loop until the window is closed. An error means the web
  // view ended abnormally.
  virtual Result<void> run() = 0;
  // Asks the window to close; run() then returns.
  virtual void close() = 0;
  // Brings the window to the front, restoring it if minimised. Any thread.
  // False when the window will not be seen: it is closing or has closed.
  virtual bool bring_to_front() = 0;
};

// Whether this system has the web view that create_web_view_host() hosts.
// Asked before anything else, so that a system without one is told so at
// once, before the program claims its profile or loads what the window needs.
Result<void> check_web_view_installed();

std::unique_ptr<WebViewHost> create_web_view_host(WebViewOptions options);

// The per-user folder for the web view's data, stable across runs and updates.
Result<std::filesystem::path> default_profile_dir();

}  // namespace ulmaren::platform
