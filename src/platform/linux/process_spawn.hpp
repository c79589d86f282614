#pragma once

#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "platform/installer_launcher.hpp"

namespace ulmaren::platform::spawn {

// Child processes started without a shell: argv[0] is looked up on PATH
// unless it holds a slash. Children inherit no descriptor beyond 0-2 (the
// shell's pipes to the web view must not outlive it in an installer) and
// start with default signal handling.

// Starts a process in its own session and does not wait for it; it is reaped
// in the background.
std::error_code startDetached(const std::vector<std::string>& argv);

// Runs a process and waits for it. With `quiet` its output goes to
// /dev/null. A stop request ends the child and yields operation_canceled.
ProcessExit runAndWait(const std::vector<std::string>& argv, bool quiet, std::stop_token stop = {});

// Seam for code that runs a child and waits (the dialogs), so tests can
// record the argument vector instead of showing a window.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessExit runAndWait(const std::vector<std::string>& argv, std::stop_token stop) = 0;
};

class SystemProcessRunner final : public ProcessRunner {
 public:
  ProcessExit runAndWait(const std::vector<std::string>& argv, std::stop_token stop) override {
    return spawn::runAndWait(argv, /*quiet=*/true, std::move(stop));
  }
};

}  // namespace ulmaren::platform::spawn
