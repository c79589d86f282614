/*
 * Opens a listening TCP socket on IPv4 loopback and records the port it got. The steps depend on
 * their order: binding picks the port, listening lets the kernel complete connections, and the
 * port is then read back. A failed step returns an error naming it, and the descriptor closes with
 * its owner.
 */
#include "platform/linux/request_sink.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace ulmaren::platform::linux_backend {

Result<RequestSink> RequestSink::open() {
  const auto failed = [](const char* step) {
    return make_error(
        std::string("cannot open the socket the web view's unserved requests wait on (") + step +
        "): " + std::strerror(errno));
  };
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return failed("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reports below.
  address.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return failed("bind");
  // Never accepted: the kernel completes a few connections and holds what
  // they send; any more simply wait to connect.
  if (::listen(socket.get(), 4) != 0) return failed("listen");
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return failed("getsockname");
  // The port arrives in network byte order; unconverted, 8080 would read as 36895 on a
  // little-endian machine.
  return RequestSink(std::move(socket), ntohs(address.sin_port));
}

}  // namespace ulmaren::platform::linux_backend
