#pragma once

#include <cstdint>
#include <utility>

#include "common/result.hpp"
#include "platform/linux/unique_fd.hpp"

namespace ulmaren::platform::linux_backend {

// A loopback socket that takes connections and never answers them. Chromium
// maps the app origin's host name to it, so that a request of the app origin
// that interception did not see neither loads nor fails and reaches nothing
// else that listens on loopback: it waits, unanswered, for as long as the
// browser runs. The window's first navigation is such a request, made before
// Chromium reads the DevTools pipe; it is asked for again once interception is
// on, and meanwhile the browser starts the app origin's renderer.
class RequestSink {
 public:
  static Result<RequestSink> open();

  std::uint16_t port() const { return port_; }

 private:
  RequestSink(UniqueFd socket, std::uint16_t port) : socket_(std::move(socket)), port_(port) {}

  UniqueFd socket_;
  std::uint16_t port_;
};

}  // namespace ulmaren::platform::linux_backend
