#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "platform/linux/unique_fd.hpp"
#include "common/result.hpp"

namespace ulmaren::platform::linux_backend {

// Chromium's --remote-debugging-pipe: JSON messages, each followed by a NUL
// byte, written to the browser on one descriptor and read from it on another.
// Non-blocking on both ends; the owner polls read_fd() always and write_fd()
// while wants_write().
class DevToolsPipe {
 public:
  using Json = nlohmann::json;
  // Receives a command's whole reply message ("result" or "error").
  using ReplyHandler = std::function<void(const Json& reply)>;
  // Receives every event (a message with "method" and no "id").
  using EventHandler = std::function<void(const Json& event)>;

  DevToolsPipe(UniqueFd to_browser, UniqueFd from_browser);

  // Queues one command, to the browser or to an attached session.
  void send(std::string_view method, Json params, std::string_view session_id = {},
            ReplyHandler on_reply = {});

  int read_fd() const { return from_browser_.get(); }
  int write_fd() const { return to_browser_.get(); }
  bool wants_write() const { return written_ < outgoing_.size(); }

  // Reads what is available and dispatches complete messages. Returns false
  // once the browser has closed its end.
  Result<bool> on_readable(const EventHandler& on_event);
  // Writes as much of the queue as the pipe takes.
  Result<void> on_writable();

 private:
  UniqueFd to_browser_;
  UniqueFd from_browser_;
  std::string incoming_;
  std::string outgoing_;
  std::size_t written_ = 0;
  std::int64_t next_id_ = 1;
  std::unordered_map<std::int64_t, ReplyHandler> pending_;
};

}  // namespace ulmaren::platform::linux_backend
