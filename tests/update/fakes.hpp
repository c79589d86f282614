/*
 * Stands in for the user and for program starts in the update tests. A test sets the scripted
 * answers, lets the update code call the fakes, then reads the public vectors. Both fakes store a
 * call before choosing their answer, so a start that reports failure is still on record.
 */
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialogs.hpp"
#include "platform/installer_launcher.hpp"

namespace ulmaren::update::testing {

// Answers questions from a script and remembers what was asked.
class RecordingDialogs final : public platform::Dialogs {
 public:
  struct Question {
    std::string title;
    std::string text;
  };

  explicit RecordingDialogs(std::deque<platform::DialogAnswer> answers = {})
      : answers_(std::move(answers)) {}

  platform::DialogAnswer ask_yes_no(std::string_view title, std::string_view text,
                                  std::stop_token) override {
    std::lock_guard lock(mutex_);
    asked.push_back({std::string(title), std::string(text)});
    // Once the script runs out the answer is No, so an unplanned question declines instead of
    // blocking, and still shows up in `asked`.
    if (answers_.empty()) return platform::DialogAnswer::kNo;
    auto answer = answers_.front();
    answers_.pop_front();
    return answer;
  }

  // Filled under the lock but read directly by the tests, so read it once the asking code has
  // finished.
  std::vector<Question> asked;

 private:
  std::mutex mutex_;
  std::deque<platform::DialogAnswer> answers_;
};

// Records every program it is asked to start or run; `run` answers with the
// exit status scripted for the command's first argument ("/QUERY", "/RUN").
class RecordingLauncher final : public platform::InstallerLauncher {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Call&) const = default;
  };

  std::error_code start(const std::string& program, const std::vector<std::string>& args) override {
    started.push_back({program, args});
    // Runs after the call is recorded and before the result goes back, so a test can inspect the
    // program's file at the moment of its start.
    if (on_start) on_start(program, args);
    return start_error;
  }

  platform::ProcessExit run(const std::string& program,
                            const std::vector<std::string>& args) override {
    ran.push_back({program, args});
    auto it = run_exit_codes.find(args.empty() ? "" : args.front());
    // A command without a scripted status behaves like a program that does not exist: an error and
    // -1, not exit status 0.
    if (it == run_exit_codes.end())
      return {std::make_error_code(std::errc::no_such_file_or_directory), -1};
    return {{}, it->second};
  }

  // Records the start like start(), then answers with `waited_exit`.
  platform::ProcessExit start_and_wait(const std::string& program,
                                       const std::vector<std::string>& args) override {
    waited.push_back({program, args});
    return waited_exit;
  }

  std::vector<Call> started;
  std::vector<Call> ran;
  std::vector<Call> waited;
  platform::ProcessExit waited_exit{{}, 0};
  std::error_code start_error;
  std::map<std::string, int> run_exit_codes;
  std::function<void(const std::string&, const std::vector<std::string>&)> on_start;
};

}  // namespace ulmaren::update::testing
