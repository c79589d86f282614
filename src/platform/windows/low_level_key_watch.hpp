#pragma once

// The key watch on Windows: a low-level keyboard hook, which sees the key
// whichever program has the focus and observes without taking: every event
// goes on down the chain, so the focused program still gets the key. Windows
// calls the hook on the thread that installed it, from that thread's message
// loop, and silently removes a hook that keeps it waiting; so the hook only
// notes the press and posts it to a message-only window of the watch, whose
// procedure runs the callback from the same loop. Made, used and destroyed on
// the thread that runs the host's message loop.

#include <windows.h>

#include <utility>

#include "platform/key_watch.hpp"

namespace ulmaren::platform::windows {

class LowLevelKeyWatch final : public KeyWatch {
 public:
  LowLevelKeyWatch() = default;
  ~LowLevelKeyWatch() override;
  LowLevelKeyWatch(const LowLevelKeyWatch&) = delete;
  LowLevelKeyWatch& operator=(const LowLevelKeyWatch&) = delete;

  void on_press(Press press) override { press_ = std::move(press); }
  // Installs the hook if it is not yet; one hook serves every key in turn.
  bool watch(const PlatformKey& key) override;
  // Removes the hook.
  void release() override;
  void set_enabled(bool enabled) override { enabled_ = enabled; }

 private:
  static LRESULT CALLBACK hook_procedure(int code, WPARAM message, LPARAM event);
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  bool make_mailbox();
  void observe(WPARAM message, const KBDLLHOOKSTRUCT& event);

  Press press_;
  HWND mailbox_ = nullptr;
  HHOOK hook_ = nullptr;
  PlatformKey key_{};
  // Which watch a posted press belongs to: a press of a key that has since
  // been replaced or released is not reported.
  WPARAM generation_ = 0;
  bool down_ = false;
  bool enabled_ = true;
};

}  // namespace ulmaren::platform::windows
