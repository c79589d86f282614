// The Linux key watch on a real X server (Xvfb from with_session.sh
// --display), with keys sent through XTEST by xdotool while a window of
// another X client has the focus: every press of the watched key is seen
// once, and the focused window still receives it.

#include "platform/linux/xinput_key_watch.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/key_codes.hpp"
#include "platform/linux/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using ulmaren::platform::key_for_code;
using ulmaren::platform::linux_backend::ChildProcess;
using ulmaren::platform::linux_backend::XInputKeyWatch;
using Clock = std::chrono::steady_clock;

void xdotool(const std::vector<std::string>& args) {
  ChildProcess::Spec spec;
  spec.program = "/usr/bin/xdotool";
  spec.args = args;
  spec.quiet = true;
  auto started = ChildProcess::start(spec);
  ASSERT_TRUE(started.ok()) << started.error().message;
  const auto status = started->wait_for(10s);
  ASSERT_TRUE(status && status->success()) << "xdotool failed";
}

// Another program: a mapped window holding the input focus, counting the
// key events it receives.
class FocusedWindow {
 public:
  FocusedWindow() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 200, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK,
                      &events);
    xcb_map_window(c_, window_);
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    auto* focus = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
    focused_ = focus && focus->focus == window_;
    std::free(focus);
  }
  ~FocusedWindow() { xcb_disconnect(c_); }

  bool focused() const { return focused_; }

  // Waits up to 5 s until the window has received `releases` releases of
  // `keycode` in all, counting its presses meanwhile.
  void wait_for_releases(std::uint32_t keycode, int releases) {
    const auto deadline = Clock::now() + 5s;
    while (released[keycode] < releases && Clock::now() < deadline) {
      pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&fd, 1, 50);
      while (auto* event = xcb_poll_for_event(c_)) {
        const auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        if ((event->response_type & 0x7f) == XCB_KEY_PRESS) ++pressed[key->detail];
        if ((event->response_type & 0x7f) == XCB_KEY_RELEASE) ++released[key->detail];
        std::free(event);
      }
    }
  }

  std::map<std::uint32_t, int> pressed;
  std::map<std::uint32_t, int> released;

 private:
  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
  bool focused_ = false;
};

class XInputKeyWatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An X server resets when its last client leaves, and refuses
    // connections while it does; one connection held for the whole run keeps
    // the next test's window from arriving in the middle of a reset.
    keep_server_ = xcb_connect(nullptr, nullptr);
  }
  static void TearDownTestSuite() { xcb_disconnect(keep_server_); }

  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through with_session.sh --display";
    ASSERT_TRUE(window.focused()) << "the other program's window did not get the focus";
    watch.on_press([this] { ++presses; });
  }

  // Runs the watch's part of the event loop for `time`.
  void pump(std::chrono::milliseconds time) {
    const auto deadline = Clock::now() + time;
    while (Clock::now() < deadline) {
      pollfd fd{watch.fd(), POLLIN, 0};
      ::poll(&fd, 1, 20);
      watch.dispatch();
    }
  }

  // Taps `name` (an xdotool key name) and waits until the focused window
  // has its release, by which time the watch has been sent the key as well.
  void tap(const std::string& name, std::uint32_t keycode) {
    const int before = window.released[keycode];
    xdotool({"key", name});
    window.wait_for_releases(keycode, before + 1);
    pump(100ms);
  }

  static std::uint32_t x_keycode(const char* code) { return key_for_code(code)->evdev + 8; }

  static inline xcb_connection_t* keep_server_ = nullptr;
  FocusedWindow window;
  XInputKeyWatch watch;
  int presses = 0;
};

TEST_F(XInputKeyWatchTest, SeesEachPressOnceAndLeavesTheKeyToTheFocusedWindow) {
  ASSERT_TRUE(watch.watch(*key_for_code("KeyQ")));
  tap("q", x_keycode("KeyQ"));
  EXPECT_EQ(presses, 1);
  tap("q", x_keycode("KeyQ"));
  EXPECT_EQ(presses, 2);
  EXPECT_EQ(window.pressed[x_keycode("KeyQ")], 2) << "the focused window lost the key";
  tap("w", x_keycode("KeyW"));
  EXPECT_EQ(presses, 2) << "another key toggled";
}

TEST_F(XInputKeyWatchTest, AKeyHeldDownWithItsRepeatIsOnePress) {
  const auto a = x_keycode("KeyA");
  ASSERT_TRUE(watch.watch(*key_for_code("KeyA")));
  xdotool({"keydown", "a"});
  pump(2000ms);
  // A keyboard that repeats by itself sends presses of a key already down.
  xdotool({"keydown", "a"});
  pump(100ms);
  xdotool({"keyup", "a"});
  window.wait_for_releases(a, 1);
  pump(100ms);
  EXPECT_EQ(presses, 1);
  EXPECT_GT(window.pressed[a], 1) << "the server did not repeat the key, so this shows nothing";
}

TEST_F(XInputKeyWatchTest, ReplacesReleasesAndDisables) {
  ASSERT_TRUE(watch.watch(*key_for_code("KeyQ")));
  ASSERT_TRUE(watch.watch(*key_for_code("KeyZ")));
  tap("q", x_keycode("KeyQ"));
  EXPECT_EQ(presses, 0) << "the replaced key still toggles";
  tap("z", x_keycode("KeyZ"));
  EXPECT_EQ(presses, 1);

  watch.set_enabled(false);
  tap("z", x_keycode("KeyZ"));
  EXPECT_EQ(presses, 1) << "a disabled watch delivered";
  watch.set_enabled(true);
  tap("z", x_keycode("KeyZ"));
  EXPECT_EQ(presses, 2);

  watch.release();
  tap("z", x_keycode("KeyZ"));
  EXPECT_EQ(presses, 2) << "a released key toggled";
}

int open_descriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

TEST_F(XInputKeyWatchTest, HoldsAConnectionOnlyWhileAKeyIsWatched) {
  const int descriptors = open_descriptors();
  EXPECT_EQ(watch.fd(), -1);
  ASSERT_TRUE(watch.watch(*key_for_code("KeyQ")));
  const int fd = watch.fd();
  EXPECT_GE(fd, 0);
  EXPECT_EQ(open_descriptors(), descriptors + 1);
  ASSERT_TRUE(watch.watch(*key_for_code("KeyW")));
  EXPECT_EQ(watch.fd(), fd) << "a key replacing another opened a connection of its own";
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(watch.watch(*key_for_code(i % 2 ? "KeyQ" : "KeyW")));
    watch.release();
  }
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(watch.fd(), -1);
  tap("q", x_keycode("KeyQ"));
  EXPECT_EQ(presses, 0);
  ASSERT_TRUE(watch.watch(*key_for_code("KeyQ")));
  tap("q", x_keycode("KeyQ"));
  EXPECT_EQ(presses, 1);
}

TEST(XInputKeyWatchWithoutX, CannotWatchWithoutADisplay) {
  ASSERT_EQ(::unsetenv("DISPLAY"), 0);
  XInputKeyWatch watch;
  EXPECT_FALSE(watch.watch(*key_for_code("CapsLock")));
  EXPECT_EQ(watch.fd(), -1);
}

}  // namespace
