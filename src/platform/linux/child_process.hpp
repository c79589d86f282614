#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <system_error>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "platform/installer_launcher.hpp"
#include "platform/linux/unique_fd.hpp"

namespace ulmaren::platform::linux_backend {

// How a child ended, as waitpid reports it.
struct ExitStatus {
  int code = 0;        // valid when signal == 0
  int signal = 0;      // the terminating signal, or 0
  bool success() const { return signal == 0 && code == 0; }
  std::string describe() const;
};

// A program started without a shell. `program` is looked up on PATH unless it
// holds a slash. The child reads /dev/null as its standard input, inherits no
// descriptor beyond 0-2 except those named in `fds` (the shell's pipes to the
// web view must not outlive it in an installer), and starts with default
// signal handling and nothing blocked. The handle ends and reaps the child
// when it goes away, unless the child was detached.
class ChildProcess {
 public:
  struct Spec {
    std::string program;
    std::vector<std::string> args;  // without argv[0]
    // Descriptors the child receives: {fd in this process, fd number in the child}.
    std::vector<std::pair<int, int>> fds;
    // The child's standard output and error go to /dev/null.
    bool quiet = false;
    // The child lives on in a session of its own (an installer, the program
    // restarted after an update); otherwise it is ended when the thread that
    // started it ends, so a killed shell leaves no web view behind.
    bool own_session = false;
    // "NAME=value" entries the child's environment has on top of the shell's
    // own, each replacing a variable of the same name.
    std::vector<std::string> environment;
  };

  // Starts the program; fails with the system's reason when it cannot be executed.
  static Result<ChildProcess> start(const Spec& spec);

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Becomes readable when the child has ended.
  int exit_fd() const { return pidfd_.get(); }
  // Reaps the child if it has ended; nullopt while it still runs.
  std::optional<ExitStatus> poll_exit();
  // Waits up to `timeout` for the child to end; a negative timeout waits for good.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // SIGTERM, a grace period, then SIGKILL; always reaps.
  ExitStatus terminate(std::chrono::milliseconds grace);
  // Lets the child run on by itself; it is reaped in the background.
  void detach();

 private:
  friend std::error_code start_child(const Spec& spec, ChildProcess& started);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
};

// ChildProcess::start for callers that hand the system's reason on as a code.
std::error_code start_child(const ChildProcess::Spec& spec, ChildProcess& started);

// Starts `argv` in a session of its own and does not wait for it.
std::error_code start_detached(const std::vector<std::string>& argv);

// Runs `argv` and waits for it. With `quiet` its output goes to /dev/null. A
// stop request ends the child and yields operation_canceled; a child ended by
// a signal yields interrupted.
ProcessExit run_and_wait(const std::vector<std::string>& argv, bool quiet, std::stop_token stop = {});

// Seam for code that runs a child and waits (the dialogs), so tests can
// record the argument vector instead of showing a window.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessExit run_and_wait(const std::vector<std::string>& argv, std::stop_token stop) = 0;
};

class SystemProcessRunner final : public ProcessRunner {
 public:
  ProcessExit run_and_wait(const std::vector<std::string>& argv, std::stop_token stop) override {
    return linux_backend::run_and_wait(argv, /*quiet=*/true, std::move(stop));
  }
};

}  // namespace ulmaren::platform::linux_backend
