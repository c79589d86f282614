/*
 * Turns commands into NUL-terminated JSON and splits the browser's byte stream back into messages.
 * send() only queues bytes, and on_writable() later moves them into the pipe. on_readable()
 * collects input, then passes each reply to the handler stored under its id and each event to the
 * caller's handler. Both ends must be non-blocking, since the read loop stops on EAGAIN.
 */
#include "platform/linux/devtools_pipe.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace ulmaren::platform::linux_backend {
namespace {

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

DevToolsPipe::DevToolsPipe(UniqueFd to_browser, UniqueFd from_browser)
    : to_browser_(std::move(to_browser)), from_browser_(std::move(from_browser)) {
  set_nonblocking(to_browser_.get());
  set_nonblocking(from_browser_.get());
}

void DevToolsPipe::send(std::string_view method, Json params, std::string_view session_id,
                        ReplyHandler on_reply) {
  const std::int64_t id = next_id_++;
  Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session_id.empty()) message["sessionId"] = session_id;
  if (on_reply) pending_.emplace(id, std::move(on_reply));
  // Drop what has gone out already so the queue does not grow for ever.
  if (written_ == outgoing_.size()) {
    outgoing_.clear();
    written_ = 0;
  }
  // Invalid UTF-8 is replaced instead of throwing. JSON escapes control characters, so the only
  // raw NUL is the terminator added next.
  outgoing_ += message.dump(-1, ' ', false, Json::error_handler_t::replace);
  outgoing_.push_back('\0');
}

Result<bool> DevToolsPipe::on_readable(const EventHandler& on_event) {
  char buffer[64 * 1024];
  bool open = true;
  for (;;) {
    const ssize_t n = ::read(from_browser_.get(), buffer, sizeof buffer);
    if (n > 0) {
      incoming_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      open = false;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return make_error(std::string("reading from the web view: ") + std::strerror(errno));
  }

  std::size_t start = 0;
  // Only terminated messages are parsed. With {}, NUL, {}, NUL, {"i buffered, the ends are 2 and
  // 5, start finishes at 6, and the last three bytes wait for the next read.
  for (std::size_t end; (end = incoming_.find('\0', start)) != std::string::npos; start = end + 1) {
    Json message = Json::parse(std::string_view(incoming_).substr(start, end - start), nullptr, false);
    if (!message.is_object()) continue;
    const auto id = message.find("id");
    if (id != message.end() && id->is_number_integer()) {
      const auto handler = pending_.find(id->get<std::int64_t>());
      if (handler != pending_.end()) {
        auto callback = std::move(handler->second);
        // Removed before the call, because the handler may itself call send() and change pending_.
        pending_.erase(handler);
        callback(message);
      }
    } else if (message.contains("method")) {
      on_event(message);
    }
  }
  incoming_.erase(0, start);
  // Messages that arrived before the browser closed its end have been dispatched by now.
  return open;
}

Result<void> DevToolsPipe::on_writable() {
  while (written_ < outgoing_.size()) {
    const ssize_t n = ::write(to_browser_.get(), outgoing_.data() + written_, outgoing_.size() - written_);
    if (n > 0) {
      written_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full pipe is no error: written_ keeps the position and wants_write() stays true.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    return make_error(std::string("writing to the web view: ") + std::strerror(errno));
  }
  outgoing_.clear();
  written_ = 0;
  return {};
}

}  // namespace ulmaren::platform::linux_backend
