// The table from the page's key codes to each platform's key, checked
// against the platform's own headers on the platform that has them.

#include "platform/key_codes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#ifdef _WIN32
#include <windows.h>
// Each build checks its own platform's column against the system header and
// the other column against the value written beside it.
#define EV(name, value) value
#define VK(name, value) name
#else
#include <linux/input-event-codes.h>
#define EV(name, value) name
#define VK(name, value) value
#endif

namespace {

using ulmaren::platform::key_for_code;

struct KeyCase {
  const char* code;
  int evdev;
  int virtual_key;
  bool extended;
};

// Every key of a 105-key keyboard the page's key capture can report.
constexpr KeyCase kKeys[] = {
    {"KeyA", EV(KEY_A, 30), VK('A', 0x41), false},
    {"KeyB", EV(KEY_B, 48), VK('B', 0x42), false},
    {"KeyC", EV(KEY_C, 46), VK('C', 0x43), false},
    {"KeyD", EV(KEY_D, 32), VK('D', 0x44), false},
    {"KeyE", EV(KEY_E, 18), VK('E', 0x45), false},
    {"KeyF", EV(KEY_F, 33), VK('F', 0x46), false},
    {"KeyG", EV(KEY_G, 34), VK('G', 0x47), false},
    {"KeyH", EV(KEY_H, 35), VK('H', 0x48), false},
    {"KeyI", EV(KEY_I, 23), VK('I', 0x49), false},
    {"KeyJ", EV(KEY_J, 36), VK('J', 0x4A), false},
    {"KeyK", EV(KEY_K, 37), VK('K', 0x4B), false},
    {"KeyL", EV(KEY_L, 38), VK('L', 0x4C), false},
    {"KeyM", EV(KEY_M, 50), VK('M', 0x4D), false},
    {"KeyN", EV(KEY_N, 49), VK('N', 0x4E), false},
    {"KeyO", EV(KEY_O, 24), VK('O', 0x4F), false},
    {"KeyP", EV(KEY_P, 25), VK('P', 0x50), false},
    {"KeyQ", EV(KEY_Q, 16), VK('Q', 0x51), false},
    {"KeyR", EV(KEY_R, 19), VK('R', 0x52), false},
    {"KeyS", EV(KEY_S, 31), VK('S', 0x53), false},
    {"KeyT", EV(KEY_T, 20), VK('T', 0x54), false},
    {"KeyU", EV(KEY_U, 22), VK('U', 0x55), false},
    {"KeyV", EV(KEY_V, 47), VK('V', 0x56), false},
    {"KeyW", EV(KEY_W, 17), VK('W', 0x57), false},
    {"KeyX", EV(KEY_X, 45), VK('X', 0x58), false},
    {"KeyY", EV(KEY_Y, 21), VK('Y', 0x59), false},
    {"KeyZ", EV(KEY_Z, 44), VK('Z', 0x5A), false},
    {"Digit1", EV(KEY_1, 2), VK('1', 0x31), false},
    {"Digit2", EV(KEY_2, 3), VK('2', 0x32), false},
    {"Digit3", EV(KEY_3, 4), VK('3', 0x33), false},
    {"Digit4", EV(KEY_4, 5), VK('4', 0x34), false},
    {"Digit5", EV(KEY_5, 6), VK('5', 0x35), false},
    {"Digit6", EV(KEY_6, 7), VK('6', 0x36), false},
    {"Digit7", EV(KEY_7, 8), VK('7', 0x37), false},
    {"Digit8", EV(KEY_8, 9), VK('8', 0x38), false},
    {"Digit9", EV(KEY_9, 10), VK('9', 0x39), false},
    {"Digit0", EV(KEY_0, 11), VK('0', 0x30), false},
    {"F1", EV(KEY_F1, 59), VK(VK_F1, 0x70), false},
    {"F2", EV(KEY_F2, 60), VK(VK_F2, 0x71), false},
    {"F3", EV(KEY_F3, 61), VK(VK_F3, 0x72), false},
    {"F4", EV(KEY_F4, 62), VK(VK_F4, 0x73), false},
    {"F5", EV(KEY_F5, 63), VK(VK_F5, 0x74), false},
    {"F6", EV(KEY_F6, 64), VK(VK_F6, 0x75), false},
    {"F7", EV(KEY_F7, 65), VK(VK_F7, 0x76), false},
    {"F8", EV(KEY_F8, 66), VK(VK_F8, 0x77), false},
    {"F9", EV(KEY_F9, 67), VK(VK_F9, 0x78), false},
    {"F10", EV(KEY_F10, 68), VK(VK_F10, 0x79), false},
    {"F11", EV(KEY_F11, 87), VK(VK_F11, 0x7A), false},
    {"F12", EV(KEY_F12, 88), VK(VK_F12, 0x7B), false},
    {"F13", EV(KEY_F13, 183), VK(VK_F13, 0x7C), false},
    {"F14", EV(KEY_F14, 184), VK(VK_F14, 0x7D), false},
    {"F15", EV(KEY_F15, 185), VK(VK_F15, 0x7E), false},
    {"F16", EV(KEY_F16, 186), VK(VK_F16, 0x7F), false},
    {"F17", EV(KEY_F17, 187), VK(VK_F17, 0x80), false},
    {"F18", EV(KEY_F18, 188), VK(VK_F18, 0x81), false},
    {"F19", EV(KEY_F19, 189), VK(VK_F19, 0x82), false},
    {"F20", EV(KEY_F20, 190), VK(VK_F20, 0x83), false},
    {"F21", EV(KEY_F21, 191), VK(VK_F21, 0x84), false},
    {"F22", EV(KEY_F22, 192), VK(VK_F22, 0x85), false},
    {"F23", EV(KEY_F23, 193), VK(VK_F23, 0x86), false},
    {"F24", EV(KEY_F24, 194), VK(VK_F24, 0x87), false},
    {"ShiftLeft", EV(KEY_LEFTSHIFT, 42), VK(VK_LSHIFT, 0xA0), false},
    {"ShiftRight", EV(KEY_RIGHTSHIFT, 54), VK(VK_RSHIFT, 0xA1), false},
    {"ControlLeft", EV(KEY_LEFTCTRL, 29), VK(VK_LCONTROL, 0xA2), false},
    {"ControlRight", EV(KEY_RIGHTCTRL, 97), VK(VK_RCONTROL, 0xA3), true},
    {"AltLeft", EV(KEY_LEFTALT, 56), VK(VK_LMENU, 0xA4), false},
    {"AltRight", EV(KEY_RIGHTALT, 100), VK(VK_RMENU, 0xA5), true},
    {"MetaLeft", EV(KEY_LEFTMETA, 125), VK(VK_LWIN, 0x5B), true},
    {"MetaRight", EV(KEY_RIGHTMETA, 126), VK(VK_RWIN, 0x5C), true},
    {"CapsLock", EV(KEY_CAPSLOCK, 58), VK(VK_CAPITAL, 0x14), false},
    {"Space", EV(KEY_SPACE, 57), VK(VK_SPACE, 0x20), false},
    {"Tab", EV(KEY_TAB, 15), VK(VK_TAB, 0x09), false},
    {"Enter", EV(KEY_ENTER, 28), VK(VK_RETURN, 0x0D), false},
    {"Backspace", EV(KEY_BACKSPACE, 14), VK(VK_BACK, 0x08), false},
    {"Escape", EV(KEY_ESC, 1), VK(VK_ESCAPE, 0x1B), false},
    {"Backquote", EV(KEY_GRAVE, 41), VK(VK_OEM_3, 0xC0), false},
    {"Minus", EV(KEY_MINUS, 12), VK(VK_OEM_MINUS, 0xBD), false},
    {"Equal", EV(KEY_EQUAL, 13), VK(VK_OEM_PLUS, 0xBB), false},
    {"BracketLeft", EV(KEY_LEFTBRACE, 26), VK(VK_OEM_4, 0xDB), false},
    {"BracketRight", EV(KEY_RIGHTBRACE, 27), VK(VK_OEM_6, 0xDD), false},
    {"Backslash", EV(KEY_BACKSLASH, 43), VK(VK_OEM_5, 0xDC), false},
    {"Semicolon", EV(KEY_SEMICOLON, 39), VK(VK_OEM_1, 0xBA), false},
    {"Quote", EV(KEY_APOSTROPHE, 40), VK(VK_OEM_7, 0xDE), false},
    {"Comma", EV(KEY_COMMA, 51), VK(VK_OEM_COMMA, 0xBC), false},
    {"Period", EV(KEY_DOT, 52), VK(VK_OEM_PERIOD, 0xBE), false},
    {"Slash", EV(KEY_SLASH, 53), VK(VK_OEM_2, 0xBF), false},
    {"IntlBackslash", EV(KEY_102ND, 86), VK(VK_OEM_102, 0xE2), false},
    {"Insert", EV(KEY_INSERT, 110), VK(VK_INSERT, 0x2D), true},
    {"Delete", EV(KEY_DELETE, 111), VK(VK_DELETE, 0x2E), true},
    {"Home", EV(KEY_HOME, 102), VK(VK_HOME, 0x24), true},
    {"End", EV(KEY_END, 107), VK(VK_END, 0x23), true},
    {"PageUp", EV(KEY_PAGEUP, 104), VK(VK_PRIOR, 0x21), true},
    {"PageDown", EV(KEY_PAGEDOWN, 109), VK(VK_NEXT, 0x22), true},
    {"ArrowUp", EV(KEY_UP, 103), VK(VK_UP, 0x26), true},
    {"ArrowDown", EV(KEY_DOWN, 108), VK(VK_DOWN, 0x28), true},
    {"ArrowLeft", EV(KEY_LEFT, 105), VK(VK_LEFT, 0x25), true},
    {"ArrowRight", EV(KEY_RIGHT, 106), VK(VK_RIGHT, 0x27), true},
    {"NumLock", EV(KEY_NUMLOCK, 69), VK(VK_NUMLOCK, 0x90), true},
    {"Numpad0", EV(KEY_KP0, 82), VK(VK_NUMPAD0, 0x60), false},
    {"Numpad1", EV(KEY_KP1, 79), VK(VK_NUMPAD1, 0x61), false},
    {"Numpad2", EV(KEY_KP2, 80), VK(VK_NUMPAD2, 0x62), false},
    {"Numpad3", EV(KEY_KP3, 81), VK(VK_NUMPAD3, 0x63), false},
    {"Numpad4", EV(KEY_KP4, 75), VK(VK_NUMPAD4, 0x64), false},
    {"Numpad5", EV(KEY_KP5, 76), VK(VK_NUMPAD5, 0x65), false},
    {"Numpad6", EV(KEY_KP6, 77), VK(VK_NUMPAD6, 0x66), false},
    {"Numpad7", EV(KEY_KP7, 71), VK(VK_NUMPAD7, 0x67), false},
    {"Numpad8", EV(KEY_KP8, 72), VK(VK_NUMPAD8, 0x68), false},
    {"Numpad9", EV(KEY_KP9, 73), VK(VK_NUMPAD9, 0x69), false},
    {"NumpadMultiply", EV(KEY_KPASTERISK, 55), VK(VK_MULTIPLY, 0x6A), false},
    {"NumpadAdd", EV(KEY_KPPLUS, 78), VK(VK_ADD, 0x6B), false},
    {"NumpadSubtract", EV(KEY_KPMINUS, 74), VK(VK_SUBTRACT, 0x6D), false},
    {"NumpadDecimal", EV(KEY_KPDOT, 83), VK(VK_DECIMAL, 0x6E), false},
    {"NumpadDivide", EV(KEY_KPSLASH, 98), VK(VK_DIVIDE, 0x6F), true},
    {"NumpadEnter", EV(KEY_KPENTER, 96), VK(VK_RETURN, 0x0D), true},
    {"Pause", EV(KEY_PAUSE, 119), VK(VK_PAUSE, 0x13), false},
    {"ScrollLock", EV(KEY_SCROLLLOCK, 70), VK(VK_SCROLL, 0x91), false},
    {"PrintScreen", EV(KEY_SYSRQ, 99), VK(VK_SNAPSHOT, 0x2C), true},
    {"ContextMenu", EV(KEY_COMPOSE, 127), VK(VK_APPS, 0x5D), true},
};

TEST(KeyCodes, NamesEveryKeyOfTheKeyboardOnBothPlatforms) {
  for (const auto& c : kKeys) {
    const auto key = key_for_code(c.code);
    ASSERT_TRUE(key.has_value()) << "code: " << c.code;
    EXPECT_EQ(key->evdev, c.evdev) << "code: " << c.code;
    EXPECT_EQ(key->virtual_key, c.virtual_key) << "code: " << c.code;
    EXPECT_EQ(key->extended, c.extended) << "code: " << c.code;
  }
}

TEST(KeyCodes, NoTwoCodesNameTheSameKey) {
  std::set<int> evdev;
  std::set<std::tuple<int, bool>> windows;
  for (const auto& c : kKeys) {
    const auto key = key_for_code(c.code);
    ASSERT_TRUE(key.has_value()) << "code: " << c.code;
    EXPECT_TRUE(evdev.insert(key->evdev).second) << "code: " << c.code;
    EXPECT_TRUE(windows.insert({key->virtual_key, key->extended}).second) << "code: " << c.code;
  }
}

TEST(KeyCodes, AnythingElseNamesNoKey) {
  const std::string cases[] = {
      "",
      "capslock",
      "CAPSLOCK",
      "CapsLock ",
      " CapsLock",
      "Key",
      "KeyAA",
      "Digit10",
      "F25",
      "F0",
      "Numpad10",
      "NumpadEqual",
      "Fn",
      "MediaPlayPause",
      "AudioVolumeUp",
      "Unidentified",
      std::string("Key\0A", 5),
      "CapsLock" + std::string(10 * 1024, 'x'),
      std::string(10 * 1024, 'K'),
  };
  for (const auto& code : cases) {
    EXPECT_FALSE(key_for_code(code).has_value()) << "code: " << code.substr(0, 40);
  }
}

}  // namespace
