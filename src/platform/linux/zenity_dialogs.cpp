#include "platform/linux/zenity_dialogs.hpp"

#include <iostream>

namespace ulmaren::platform {

ZenityDialogs::ZenityDialogs(std::shared_ptr<linux_backend::ProcessRunner> runner)
    : runner_(std::move(runner)) {}

std::vector<std::string> ZenityDialogs::question_command(std::string_view title,
                                                        std::string_view text) {
  return {"zenity", "--question", "--no-markup", "--title=" + std::string(title),
          "--text=" + std::string(text)};
}

DialogAnswer ZenityDialogs::ask_yes_no(std::string_view title, std::string_view text,
                                     std::stop_token stop) {
  ProcessExit exit = runner_->run_and_wait(question_command(title, text), stop);
  if (stop.stop_requested()) return DialogAnswer::kUnavailable;  // taken down on purpose
  if (exit.error) {
    std::cerr << "ulmaren: cannot show a dialog: " << exit.error.message() << '\n';
    return DialogAnswer::kUnavailable;
  }
  // zenity answers 0 for Yes and 1 for No or a closed window; anything else
  // (no display, bad arguments) means no question was really asked.
  switch (exit.exit_code) {
    case 0:
      return DialogAnswer::kYes;
    case 1:
      return DialogAnswer::kNo;
    default:
      std::cerr << "ulmaren: the dialog failed (zenity exit status " << exit.exit_code << ")\n";
      return DialogAnswer::kUnavailable;
  }
}

std::unique_ptr<Dialogs> make_native_dialogs() { return std::make_unique<ZenityDialogs>(); }

}  // namespace ulmaren::platform
