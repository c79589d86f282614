/*
 * Starts programs with fork and exec and follows them until they are reaped. start_child prepares
 * strings, environment and descriptors before the fork, exec_child then arranges descriptors,
 * session and signal state, and a close-on-exec pipe brings a failure there back as an errno
 * value. A ChildProcess goes from running to ended once: poll_exit and wait_for fill status_, and
 * later calls return that stored result. terminate and run_and_wait build on those two, while
 * start_detached leaves the reaping to a background thread.
 */
#include "platform/linux/child_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace ulmaren::platform::linux_backend {
namespace {

// Sizes the fixed array in exec_child, which cannot allocate after the fork; start_child refuses
// longer lists.
constexpr std::size_t kMaxPassedFds = 16;
constexpr auto kStopPollInterval = std::chrono::milliseconds(50);
constexpr auto kStopGrace = std::chrono::milliseconds(2000);

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The waitpid calls here do not ask for stopped children, so a status that is not a signal is a
// normal exit: exit(3) gives code 3, a SIGKILL gives signal 9.
ExitStatus decode(int status) {
  ExitStatus result;
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  } else {
    result.code = WEXITSTATUS(status);
  }
  return result;
}

std::error_code last_error() { return {errno, std::system_category()}; }

bool is_executable_file(const std::string& path) {
  struct stat info {};
  // The regular-file test matters because access also grants X_OK on a searchable directory.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The PATH lookup happens before fork: the child may only make
// async-signal-safe calls, and execvp is not one.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  // A path with a slash is not checked here; if it cannot be run, execve reports why.
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH entry means the current directory: "/usr/bin::/bin" tries /usr/bin, then ".",
    // then /bin.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Borrowed pointers into start_child's locals, built before the fork so that the child need not
// allocate.
struct ChildSetup {
  const ChildProcess::Spec& spec;
  const char* path;
  char* const* argv;
  char* const* envp;
  int error_pipe;
  int stdin_fd;
  int devnull_out;
};

bool is_target(const ChildProcess::Spec& spec, int fd) {
  for (const auto& passed : spec.fds) {
    if (passed.second == fd) return true;
  }
  return false;
}

// Only async-signal-safe calls between fork and exec: the parent has threads.
[[noreturn]] void exec_child(const ChildSetup& setup) {
  const auto& spec = setup.spec;
  // Move every source above the highest target first, so that no dup2 below
  // overwrites a source that is still to be copied.
  int highest = 2;
  for (const auto& fd : spec.fds) highest = fd.second > highest ? fd.second : highest;
  int staged[kMaxPassedFds];
  const std::size_t count = spec.fds.size();
  for (std::size_t i = 0; i < count; ++i) {
    // With {5 to 3} and {3 to 4}, highest is 4 and both copies land at 5 or above, so overwriting
    // 3 in the next loop leaves the second source intact.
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
  if (::dup2(setup.stdin_fd, STDIN_FILENO) < 0) goto fail;
  // Without quiet this is -1 and the child keeps the shell's output and error.
  if (setup.devnull_out >= 0) {
    ::dup2(setup.devnull_out, STDOUT_FILENO);
    ::dup2(setup.devnull_out, STDERR_FILENO);
  }
  // Everything else the shell holds closes on exec (the error pipe already
  // does, and must stay open until then).
  for (int fd = 3; fd <= highest; ++fd) {
    if (!is_target(spec, fd)) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::syscall(SYS_close_range, static_cast<unsigned>(highest + 1), ~0U, CLOSE_RANGE_CLOEXEC);

  // The death signal has to be requested in the child, since fork clears it; an ordinary exec
  // keeps it.
  if (spec.own_session) {
    ::setsid();
  } else {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  }
  {
    // Ignored signals and the mask survive exec; the child starts clean.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // The calls for SIGKILL and SIGSTOP fail, which is harmless as neither can be changed.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  ::execve(setup.path, setup.argv, setup.envp);
fail:
  // Saved first, because the write may change errno.
  const int error = errno;
  [[maybe_unused]] auto written = ::write(setup.error_pipe, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

std::string ExitStatus::describe() const {
  if (signal != 0) return "killed by signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ")";
  return "exit status " + std::to_string(code);
}

std::error_code start_child(const ChildProcess::Spec& spec, ChildProcess& started) {
  if (spec.fds.size() > kMaxPassedFds) return std::make_error_code(std::errc::argument_list_too_long);
  const auto path = resolve_program(spec.program);
  if (!path) return std::make_error_code(std::errc::no_such_file_or_directory);

  std::vector<std::string> storage;
  storage.reserve(spec.args.size() + 1);
  storage.push_back(spec.program);
  for (const auto& a : spec.args) storage.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken only once storage is complete; growing it later could move the strings and
  // leave argv dangling. The same holds for environment and envp.
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment = spec.environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const auto equals = variable.find('=');
    // The name keeps its equals sign, so an own "PATH=/x" replaces PATH but leaves PATHEXT alone.
    const auto name =
        variable.substr(0, equals == std::string_view::npos ? variable.size() : equals + 1);
    const bool replaced =
        std::any_of(spec.environment.begin(), spec.environment.end(),
                    [&](const std::string& own) { return own.starts_with(name); });
    if (!replaced) environment.emplace_back(variable);
  }
  std::vector<char*> envp;
  for (auto& s : environment) envp.push_back(s.data());
  envp.push_back(nullptr);

  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return last_error();
  UniqueFd error_read(error_pipe[0]);
  UniqueFd error_write(error_pipe[1]);
  UniqueFd stdin_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!stdin_fd.valid()) return last_error();
  UniqueFd devnull_out;
  if (spec.quiet) {
    devnull_out.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!devnull_out.valid()) return last_error();
  }

  const ChildSetup setup{
      spec,           path->c_str(),    argv.data(), envp.data(), error_write.get(),
      stdin_fd.get(), devnull_out.get()};
  const pid_t pid = ::fork();
  if (pid < 0) return last_error();
  if (pid == 0) exec_child(setup);

  // The parent must drop its write end before reading, or the read would never see end of file
  // after a successful exec.
  error_write.reset();
  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_.reset(open_pidfd(pid));
  // Taken at once, because the read below may overwrite errno; it is used only if the pidfd is
  // invalid.
  const auto pidfd_error = last_error();

  // The error pipe closes on a successful exec; otherwise it carries errno.
  int error = 0;
  ssize_t n;
  do {
    n = ::read(error_read.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  // A whole int means the child failed before or at exec and is exiting with 127, so the wait just
  // reaps it.
  if (n == sizeof error) {
    child.wait_for(std::chrono::milliseconds(-1));
    return {error, std::system_category()};
  }
  // Timed waits and exit_fd need the pidfd, so a child without one is ended instead of handed out.
  if (!child.pidfd_.valid()) {
    child.terminate(std::chrono::milliseconds(0));
    return pidfd_error;
  }
  started = std::move(child);
  return {};
}

Result<ChildProcess> ChildProcess::start(const Spec& spec) {
  ChildProcess child;
  if (auto error = start_child(spec, child)) return make_error("cannot start " + spec.program + ": " + error.message());
  return child;
}

// The source's pid becomes -1, so its destructor does not end the child that has moved.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), status_(std::move(other.status_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // A child still running under this handle is ended first, which can block for the 2 s grace.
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
  // A child can be reaped only once, and its pid may then be reused, so a known status is never
  // asked for again.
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
  // Each round recomputes the time left, so an interrupted poll does not extend the wait. A
  // timeout of 0 checks once and returns nullopt if the child still runs.
  for (;;) {
    if (poll_exit()) return status_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{pidfd_.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

ExitStatus ChildProcess::terminate(std::chrono::milliseconds grace) {
  // An unreaped child keeps its pid reserved, so checking first ensures that the signals below
  // cannot reach another process.
  if (auto done = poll_exit()) return *done;
  ::kill(pid_, SIGTERM);
  if (auto done = wait_for(grace)) return *done;
  ::kill(pid_, SIGKILL);
  return *wait_for(std::chrono::milliseconds(-1));
}

void ChildProcess::detach() {
  if (pid_ <= 0 || status_) return;
  // Moving the handle into the thread leaves this one with pid -1, so its destructor no longer
  // ends the child.
  std::thread([child = std::move(*this)]() mutable { child.wait_for(std::chrono::milliseconds(-1)); }).detach();
}

std::error_code start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::make_error_code(std::errc::invalid_argument);
  ChildProcess child;
  if (auto error =
          start_child({argv[0], {argv.begin() + 1, argv.end()}, {}, false, true, {}}, child))
    return error;
  child.detach();
  return {};
}

ProcessExit run_and_wait(const std::vector<std::string>& argv, bool quiet, std::stop_token stop) {
  if (argv.empty()) return {std::make_error_code(std::errc::invalid_argument), -1};
  ChildProcess child;
  if (auto error =
          start_child({argv[0], {argv.begin() + 1, argv.end()}, {}, quiet, false, {}}, child)) {
    return {error, -1};
  }
  std::optional<ExitStatus> exit;
  // With a stop token the wait wakes every 50 ms to look for a request; without one it blocks
  // until the end. An exit seen in the same round wins over a stop request.
  while (!(exit = child.wait_for(stop.stop_possible() ? kStopPollInterval : std::chrono::milliseconds(-1)))) {
    if (stop.stop_requested()) {
      child.terminate(kStopGrace);
      return {std::make_error_code(std::errc::operation_canceled), -1};
    }
  }
  if (exit->signal != 0) return {std::make_error_code(std::errc::interrupted), -1};
  return {{}, exit->code};
}

}  // namespace ulmaren::platform::linux_backend
