#include "platform/linux/child_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

extern char** environ;

namespace ulmaren::platform::linux_backend {
namespace {

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

ExitStatus decode(int status) {
  ExitStatus result;
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  } else {
    result.code = WEXITSTATUS(status);
  }
  return result;
}

// Only async-signal-safe calls between fork and exec: the parent may have threads.
[[noreturn]] void exec_child(const ChildProcess::Spec& spec, char* const* argv, int error_pipe, int devnull) {
  // Move every source above the highest target first, so that no dup2 below
  // overwrites a source that is still to be copied.
  int highest = 2;
  for (const auto& fd : spec.fds) highest = fd.second > highest ? fd.second : highest;
  int staged[16];
  const std::size_t count = spec.fds.size() < 16 ? spec.fds.size() : 16;
  for (std::size_t i = 0; i < count; ++i) {
    staged[i] = ::fcntl(spec.fds[i].first, F_DUPFD_CLOEXEC, highest + 1);
    if (staged[i] < 0) goto fail;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const int to = spec.fds[i].second;
    if (::dup2(staged[i], to) < 0) goto fail;
    // dup2 clears close-on-exec on the copy; say it again in case a future
    // change makes the source and target the same descriptor.
    ::fcntl(to, F_SETFD, 0);
  }
  if (devnull >= 0) {
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
  }
  // The web view must not outlive the shell if the shell is killed.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  {
    // Ignored signals and the mask survive exec; the child starts clean.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  ::execve(spec.program.c_str(), argv, environ);
fail:
  const int error = errno;
  [[maybe_unused]] auto written = ::write(error_pipe, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

std::string ExitStatus::describe() const {
  if (signal != 0) return "killed by signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ")";
  return "exit status " + std::to_string(code);
}

Result<ChildProcess> ChildProcess::start(const Spec& spec) {
  if (spec.fds.size() > 16) return make_error("too many descriptors for the child");
  std::vector<std::string> storage;
  storage.reserve(spec.args.size() + 1);
  storage.push_back(spec.program);
  for (const auto& a : spec.args) storage.push_back(a);
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return make_error(std::string("pipe: ") + std::strerror(errno));
  UniqueFd error_read(error_pipe[0]);
  UniqueFd error_write(error_pipe[1]);
  UniqueFd devnull;
  if (spec.quiet) devnull.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));

  const pid_t pid = ::fork();
  if (pid < 0) return make_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) exec_child(spec, argv.data(), error_write.get(), devnull.get());

  error_write.reset();
  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_.reset(open_pidfd(pid));

  // The error pipe closes on a successful exec; otherwise it carries errno.
  int error = 0;
  ssize_t n;
  do {
    n = ::read(error_read.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof error) {
    child.wait_for(std::chrono::milliseconds(-1));
    return make_error("cannot start " + spec.program + ": " + std::strerror(error));
  }
  if (!child.pidfd_.valid()) {
    child.terminate(std::chrono::milliseconds(0));
    return make_error(std::string("pidfd_open: ") + std::strerror(errno));
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), status_(std::move(other.status_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_) terminate(std::chrono::milliseconds(2000));
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::move(other.status_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) terminate(std::chrono::milliseconds(2000));
}

std::optional<ExitStatus> ChildProcess::poll_exit() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = decode(status);
  return status_;
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  if (timeout.count() < 0) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) status_ = decode(status);
    return status_;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (poll_exit()) return status_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{pidfd_.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

ExitStatus ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (auto done = poll_exit()) return *done;
  ::kill(pid_, SIGTERM);
  if (auto done = wait_for(grace)) return *done;
  ::kill(pid_, SIGKILL);
  return *wait_for(std::chrono::milliseconds(-1));
}

}  // namespace ulmaren::platform::linux_backend
