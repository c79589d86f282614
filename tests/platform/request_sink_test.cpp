// The shell's request sink: a listening socket that must be reachable from
// this machine only, since it stands in for the app origin's host.

#include "platform/linux/request_sink.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ulmaren::platform::linux_backend::RequestSink;

// The local addresses (as /proc/net/tcp writes them: hex, host byte order
// of the kernel's) of the IPv4 sockets listening on `port`, and whether any
// IPv6 one does.
struct Listening {
  std::vector<std::string> v4;
  bool v6 = false;
};

Listening listening_on(std::uint16_t port) {
  Listening found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the header
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      if (std::string(table).ends_with("6")) {
        found.v6 = true;
      } else {
        found.v4.push_back(local.substr(0, colon));
      }
    }
  }
  return found;
}

TEST(RequestSink, ListensOnLoopbackOnlyAndNeverAnswers) {
  auto sink = RequestSink::open();
  ASSERT_TRUE(sink.ok()) << sink.error().message;
  const Listening found = listening_on(sink->port());
  // 0100007F is 127.0.0.1; 00000000 would be every address of the machine.
  EXPECT_EQ(found.v4, std::vector<std::string>{"0100007F"});
  EXPECT_FALSE(found.v6) << "no IPv6 socket, which could take every address";

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(sink->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const char request[] = "GET /index.html HTTP/1.1\r\nHost: ulmaren.localhost\r\n\r\n";
  ASSERT_EQ(::send(client, request, sizeof request - 1, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof request - 1));
  pollfd answer{client, POLLIN, 0};
  EXPECT_EQ(::poll(&answer, 1, 300), 0) << "the sink answered, or closed the connection";
  ::close(client);
}

}  // namespace
