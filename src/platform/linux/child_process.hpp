#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/linux/unique_fd.hpp"
#include "platform/result.hpp"

namespace ulmaren::platform::linux_backend {

// How a child ended, as waitpid reports it.
struct ExitStatus {
  int code = 0;        // valid when signal == 0
  int signal = 0;      // the terminating signal, or 0
  bool success() const { return signal == 0 && code == 0; }
  std::string describe() const;
};

// A started program that is ended and reaped when the handle goes away.
class ChildProcess {
 public:
  struct Spec {
    std::string program;
    std::vector<std::string> args;  // without argv[0]
    // Descriptors the child receives: {fd in this process, fd number in the child}.
    std::vector<std::pair<int, int>> fds;
    // The child's standard output and error go to /dev/null.
    bool quiet = false;
  };

  // Starts the program; fails with the reason when it cannot be executed.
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
  // Waits up to `timeout` for the child to end.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // SIGTERM, a grace period, then SIGKILL; always reaps.
  ExitStatus terminate(std::chrono::milliseconds grace);

 private:
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
};

}  // namespace ulmaren::platform::linux_backend
