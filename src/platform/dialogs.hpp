#pragma once

#include <memory>
#include <stop_token>
#include <string_view>

namespace ulmaren::platform {

enum class DialogAnswer { kYes, kNo, kUnavailable };

// Native question dialogs with the system's own Yes and No buttons.
class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // Shows `text` under `title` and waits for the user. Safe to call from a
  // background thread while the main thread serves the page. Returns
  // kUnavailable when no dialog can be shown, or when `stop` is requested
  // (the dialog is then taken down).
  virtual DialogAnswer ask_yes_no(std::string_view title, std::string_view text,
                                std::stop_token stop = {}) = 0;
};

// The dialogs of the platform this build runs on.
std::unique_ptr<Dialogs> make_native_dialogs();

}  // namespace ulmaren::platform
