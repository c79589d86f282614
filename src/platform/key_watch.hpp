#pragma once

#include <functional>

#include "platform/key_codes.hpp"

namespace ulmaren::platform {

// Observes one key system-wide, whichever program has the focus, without
// taking it away: the focused program still receives every press.
class KeyWatch {
 public:
  // Runs once per press of the watched key (a key held down, with its
  // auto-repeat, is one press), on the host's event-loop thread.
  using Press = std::function<void()>;

  virtual ~KeyWatch() = default;

  // Set before the first watch(); replaces any earlier callback.
  virtual void on_press(Press press) = 0;
  // Watches `key` in place of any key watched before. True only when the key
  // is really being watched; on false nothing is watched.
  virtual bool watch(const PlatformKey& key) = 0;
  // Stops watching; nothing is watched afterwards. Harmless when idle.
  virtual void release() = 0;
  // While disabled no press reaches the callback; the key stays watched.
  // A new watch starts enabled or disabled as the last call left it.
  virtual void set_enabled(bool enabled) = 0;
};

}  // namespace ulmaren::platform
