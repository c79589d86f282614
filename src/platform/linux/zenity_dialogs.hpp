#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dialogs.hpp"
#include "platform/linux/child_process.hpp"

namespace ulmaren::platform {

// Yes/No questions through Debian's zenity, run as a child process: GTK's
// main loop stays out of the shell, and any thread may ask.
class ZenityDialogs final : public Dialogs {
 public:
  explicit ZenityDialogs(std::shared_ptr<linux_backend::ProcessRunner> runner =
                             std::make_shared<linux_backend::SystemProcessRunner>());

  DialogAnswer ask_yes_no(std::string_view title, std::string_view text,
                        std::stop_token stop = {}) override;

  // The command for one question. The text is shown as plain text, never
  // as markup: release notes come from the server.
  static std::vector<std::string> question_command(std::string_view title, std::string_view text);

 private:
  std::shared_ptr<linux_backend::ProcessRunner> runner_;
};

}  // namespace ulmaren::platform
