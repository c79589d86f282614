#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ulmaren::platform {

// One physical key as each platform names it.
struct PlatformKey {
  // Linux input event code (linux/input-event-codes.h); the X server's
  // keycode for the key is this plus 8.
  std::uint16_t evdev = 0;
  // Windows virtual-key code, and whether the key's scan code carries the
  // E0 prefix (the flag a low-level keyboard hook reports as LLKHF_EXTENDED).
  // Enter and the keypad's Enter share a virtual-key code and differ only here.
  std::uint8_t virtual_key = 0;
  bool extended = false;
};

inline constexpr std::uint16_t kXKeycodeOffset = 8;

// The key a KeyboardEvent.code value names, for every key of a 105-key
// keyboard the page's key capture can report: letters, digits, F1 to F24,
// the left and right modifiers, the punctuation keys, the editing and
// navigation block, the numeric keypad, CapsLock, NumLock, ScrollLock, Pause,
// PrintScreen and ContextMenu. Anything else, including an empty or over-long
// text, names no key.
std::optional<PlatformKey> key_for_code(std::string_view code);

}  // namespace ulmaren::platform
