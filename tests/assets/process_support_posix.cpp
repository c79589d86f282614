/*
 * Runs child programs for the tests and collects their standard output, error output and exit code
 * through two pipes. independent_sha256 builds on this: it writes its input to a temporary file
 * and lets the openssl command hash it, so the digest does not come from the project's own code.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "test_support.hpp"

namespace ulmaren::assets::testing {

ProcessResult run_process(const std::vector<std::string>& argv) {
  int out_pipe[2];
  int err_pipe[2];
  // Both ends close on exec; the copies dup2 makes do not inherit the flag, so the program keeps
  // just those as its output streams.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if exec fails. _exit skips the exit handlers and buffered output copied from
    // the parent.
    _exit(127);
  }
  // While the parent holds a write end open, read never reports end of file and the loop below
  // would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessResult result;
  // Both pipes are watched together; draining one first could block the child on the other once it
  // is full.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so a finished pipe drops out of the set.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string independent_sha256(std::string_view bytes) {
  char path[] = "/tmp/ulmaren-hash-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  // A failed or short write leaves an empty result, whose output fails the 32-byte check below.
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  const ProcessResult digest =
      written ? run_process({"openssl", "dgst", "-sha256", "-binary", path}) : ProcessResult{};
  unlink(path);
  if (digest.exit_code != 0 || digest.out.size() != 32) {
    throw std::runtime_error("openssl dgst failed: " + digest.err);
  }
  return digest.out;
}

}  // namespace ulmaren::assets::testing
