#pragma once

#include <cstdint>
#include <memory>

#include "platform/key_watch.hpp"

struct xcb_connection_t;

namespace ulmaren::platform::linux_backend {

// Watches a key with the X input extension's raw key events on the root
// window, on an X connection of its own, open only while a key is watched.
// Raw events are copies that every client may ask for: nothing is grabbed, so
// the focused program still gets the key. Only what the X server sees is
// seen: under XWayland, keys typed into Wayland windows never reach it.
// Without an X display nothing can be watched and watch() is false.
//
// Not thread-safe: the host's event loop polls fd() and calls dispatch(),
// which runs the press callback.
class XInputKeyWatch final : public KeyWatch {
 public:
  XInputKeyWatch();
  ~XInputKeyWatch() override;
  XInputKeyWatch(const XInputKeyWatch&) = delete;
  XInputKeyWatch& operator=(const XInputKeyWatch&) = delete;

  void on_press(Press press) override;
  bool watch(const PlatformKey& key) override;
  void release() override;
  void set_enabled(bool enabled) override;

  // The connection's descriptor to poll for input, or -1 while there is none.
  int fd() const;
  // Handles every event that has arrived; the press callback runs from here.
  void dispatch();

 private:
  bool connect();
  bool select_raw_keys();
  void disconnect();

  struct Disconnect {
    void operator()(xcb_connection_t* connection) const;
  };
  std::unique_ptr<xcb_connection_t, Disconnect> connection_;
  std::uint32_t root_ = 0;
  std::uint8_t opcode_ = 0;    // the extension's, in its generic events
  std::uint32_t keycode_ = 0;  // 0: nothing watched
  bool down_ = false;
  bool enabled_ = true;
  Press press_;
};

}  // namespace ulmaren::platform::linux_backend
