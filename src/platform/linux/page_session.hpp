#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ulmaren::platform::linux_backend {

// One execution context of a page, as Runtime reports it.
struct ExecutionContext {
  std::string origin;
  std::string frame_id;
  bool is_default = false;
};

// One attached page target (the main window's tab).
struct PageSession {
  std::string target_id;
  std::unordered_map<std::int64_t, ExecutionContext> contexts;
  std::optional<std::int64_t> window_id;
  // Frame thickness around the content area, known once the window is sized.
  std::optional<std::pair<int, int>> frame;
  bool screen_requested = false;
  bool placed = false;
  bool served = false;  // a request of this page came through interception
  // Interception, the binding and the bootstrap script are in place; until
  // then the page's requests wait paused (the params of each
  // Fetch.requestPaused).
  bool prepared = false;
  std::vector<nlohmann::json> waiting_requests;
};

// The attached pages, by DevTools session id.
using PageSessions = std::unordered_map<std::string, PageSession>;

}  // namespace ulmaren::platform::linux_backend
