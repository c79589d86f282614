// Types one key through XTEST for every line read on standard input, and
// prints two wall-clock moments (microseconds since the epoch): just before
// the press was sent, and once the X server had handled it (the reply to a
// request sent after it has arrived).
//
//   bench-xtest-press KEYCODE

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

namespace {

long long now_us() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

void sync(xcb_connection_t* c) {
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench-xtest-press KEYCODE\n";
    return 2;
  }
  const auto keycode = static_cast<std::uint8_t>(std::atoi(argv[1]));
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::cerr << "bench-xtest-press: no X display\n";
    return 1;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  for (std::string line; std::getline(std::cin, line);) {
    const long long sent = now_us();
    xcb_test_fake_input(c, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, root, 0, 0, 0);
    sync(c);
    const long long had = now_us();
    xcb_test_fake_input(c, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, root, 0, 0, 0);
    sync(c);
    // The press was handled somewhere in between; the earlier bound is what
    // the latency is counted from, so it is never flattered.
    std::printf("%lld %lld\n", sent, had);
    std::fflush(stdout);
  }
  xcb_disconnect(c);
  return 0;
}
