#pragma once

#include <windows.h>

#include <string>

namespace ulmaren::windows_test {

// The UTF-8 of a NUL-terminated wide string (empty for none), for the small
// test programs that write down what Windows hands them.
inline std::string utf8(const wchar_t* text) {
  if (text == nullptr) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace ulmaren::windows_test
