// The last tests show real zenity dialogs on the test's own X server and
// answer them with xdotool.
#include "platform/linux/zenity_dialogs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support.hpp"
#include "update/dialog_texts.hpp"

namespace ulmaren::platform {
namespace {

class ScriptedRunner final : public linux_backend::ProcessRunner {
 public:
  explicit ScriptedRunner(ProcessExit exit) : exit_(exit) {}
  ProcessExit run_and_wait(const std::vector<std::string>& argv, std::stop_token) override {
    commands.push_back(argv);
    return exit_;
  }
  std::vector<std::vector<std::string>> commands;

 private:
  ProcessExit exit_;
};

TEST(ZenityDialogsTest, QuestionCommandAndAnswers) {
  std::string notes = "Fixes <b>&</b> \"quotes\"\n--text=not an option";
  std::string text = update::offer_text("Ulmaren", "1.0.4", "1.0.3", notes);
  std::string title = update::offer_title("Ulmaren");
  struct Case {
    ProcessExit exit;
    DialogAnswer answer;
  } cases[] = {
      {{{}, 0}, DialogAnswer::kYes},
      {{{}, 1}, DialogAnswer::kNo},
      {{{}, 5}, DialogAnswer::kUnavailable},
      {{{}, 255}, DialogAnswer::kUnavailable},
      {{std::make_error_code(std::errc::no_such_file_or_directory), -1},
       DialogAnswer::kUnavailable},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<ScriptedRunner>(c.exit);
    ZenityDialogs dialogs(runner);
    EXPECT_EQ(dialogs.ask_yes_no(title, text), c.answer) << c.exit.exit_code;
    ASSERT_EQ(runner->commands.size(), 1u);
    EXPECT_EQ(runner->commands[0],
              (std::vector<std::string>{"zenity", "--question", "--no-markup",
                                        "--title=A new version of Ulmaren is available! ",
                                        "--text=" + text}));
  }
}

// Waits for a window whose name starts with `prefix`; returns its id.
std::string findWindow(const std::string& prefix) {
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    std::string out =
        update::testing::capture({"xdotool", "search", "--name", "^" + prefix}, &status);
    if (status == 0 && !out.empty()) return out.substr(0, out.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

TEST(ZenityDialogsTest, RealDialogIsAnsweredByTheKeyboard) {
  update::testing::PrivateXServer x;
  struct Case {
    const char* key;
    DialogAnswer answer;
    std::string_view title;
    std::string_view text;
  } cases[] = {
      {"Return", DialogAnswer::kYes, "A new version of Ulmaren is available! ",
       "Ulmaren 1.0.4 is now available"},
      {"Escape", DialogAnswer::kNo, update::kRestartTitle, update::kRestartText},
  };
  for (const auto& c : cases) {
    ZenityDialogs dialogs;
    auto answer = std::async(std::launch::async, [&] { return dialogs.ask_yes_no(c.title, c.text); });
    std::string id = findWindow(std::string(c.title.substr(0, 10)));
    ASSERT_FALSE(id.empty()) << "no dialog appeared for " << c.title;
    EXPECT_EQ(update::testing::capture({"xdotool", "getwindowname", id}),
              std::string(c.title) + "\n");
    // Without a window manager the dialog has to be given the focus by hand.
    update::testing::run({"xdotool", "windowfocus", "--sync", id});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    update::testing::run({"xdotool", "key", c.key});
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.key;
    EXPECT_EQ(answer.get(), c.answer) << c.key;
  }
}

TEST(ZenityDialogsTest, AStopRequestTakesTheDialogDown) {
  update::testing::PrivateXServer x;
  ZenityDialogs dialogs;
  std::stop_source stop;
  auto answer = std::async(std::launch::async,
                           [&] { return dialogs.ask_yes_no("Stop me", "text", stop.get_token()); });
  ASSERT_FALSE(findWindow("Stop me").empty());
  stop.request_stop();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), DialogAnswer::kUnavailable);
  int status = 0;
  update::testing::capture({"xdotool", "search", "--name", "^Stop me"}, &status);
  EXPECT_NE(status, 0) << "the dialog window is gone";
}

}  // namespace
}  // namespace ulmaren::platform
