/*
 * Starts child processes through posix_spawnp with a controlled set of descriptors and signal
 * settings. Both public functions share one spawn step and differ in how the child is reaped: a
 * detached child gets its own session and a background thread that waits for it, while the other
 * call waits itself and can be stopped through a token. A spawn failure is returned before any
 * waiting begins.
 */
#include "platform/linux/process_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace ulmaren::platform::spawn {
namespace {

// Owns the action list, which has to stay alive until the spawn call returns. Copying is off
// because two owners would destroy it twice.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

class Attributes {
 public:
  Attributes() { posix_spawnattr_init(&attr_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
};

std::error_code spawnChild(const std::vector<std::string>& argv, bool quiet, bool new_session,
                           pid_t& pid) {
  if (argv.empty()) return std::make_error_code(std::errc::invalid_argument);

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (quiet) {
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    // File actions run in the order they were added, so descriptor 1 already points to /dev/null
    // when 2 is made a copy of it.
    posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
  }
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  Attributes attr;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all;
  sigfillset(&all);
  // A child would otherwise inherit the calling thread's blocked signals and the process's ignored
  // ones, and might never see a SIGTERM.
  posix_spawnattr_setsigmask(attr.get(), &empty);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(attr.get(), flags);

  // The pointers borrow from argv, which outlives the call. Two arguments make three entries,
  // since the list must end with a null.
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);

  int rc = posix_spawnp(&pid, raw[0], actions.get(), attr.get(), raw.data(), environ);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  return rc == 0 ? std::error_code{} : std::error_code(rc, std::system_category());
}

ProcessExit exitOf(int status) {
  if (WIFEXITED(status)) return {{}, WEXITSTATUS(status)};
  // A child ended by a signal has no exit code and is reported as interrupted with -1.
  return {std::make_error_code(std::errc::interrupted), -1};
}

}  // namespace

std::error_code startDetached(const std::vector<std::string>& argv) {
  pid_t pid = 0;
  if (auto error = spawnChild(argv, /*quiet=*/false, /*new_session=*/true, pid)) return error;
  // Without a waitpid the ended child would stay a zombie for as long as this process runs.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

ProcessExit runAndWait(const std::vector<std::string>& argv, bool quiet, std::stop_token stop) {
  pid_t pid = 0;
  if (auto error = spawnChild(argv, quiet, /*new_session=*/false, pid)) return {error, -1};

  using namespace std::chrono_literals;
  while (true) {
    int status = 0;
    // Without a possible stop this blocks until the child ends; otherwise it returns 0 while the
    // child runs, and the loop looks again every 50 ms.
    pid_t done = ::waitpid(pid, &status, stop.stop_possible() ? WNOHANG : 0);
    if (done == pid) return exitOf(status);
    if (done < 0 && errno != EINTR) return {std::error_code(errno, std::system_category()), -1};
    if (stop.stop_requested()) {
      ::kill(pid, SIGTERM);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return {std::make_error_code(std::errc::operation_canceled), -1};
    }
    if (done == 0) std::this_thread::sleep_for(50ms);
  }
}

}  // namespace ulmaren::platform::spawn
