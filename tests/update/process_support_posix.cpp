/*
 * Starts the outside programs of the tests on POSIX systems and owns what they need: scratch
 * directories, pipes and child processes. All of them go through one fork and exec helper; run and
 * capture wait for the child to end, while BackgroundProcess keeps it running and stops it in its
 * destructor. The HTTPS server and the X server are each built on a BackgroundProcess and learn
 * their port or display from its first line of output. The HTTPS server then shares two files with
 * the test, one for routes and one for logged requests.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "support.hpp"

namespace ulmaren::update::testing {

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "ulmaren-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and `pattern` then holds the
  // real name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // With an error code remove_all does not throw for a failed removal, which in a destructor would
  // end the program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

// Standard input is /dev/null, so a program that asks a question gets end of file instead of
// hanging. A negative `stdout_fd` sends output to stderr. The caller must wait for the returned
// pid.
pid_t spawnWithStdout(const std::vector<std::string>& argv, const fs::path& cwd, int stdout_fd) {
  // Everything allocated before fork: the test process may have threads.
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  const char* dir = cwd.empty() ? nullptr : cwd.c_str();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // 126 and 127 follow the shell's convention for a command that could not be run. _exit keeps
    // the child from flushing the test's buffers or running its exit handlers.
    if (dir != nullptr && chdir(dir) != 0) _exit(126);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(stdout_fd >= 0 ? stdout_fd : 2, 1);
    execvp(raw[0], raw.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

int run(const std::vector<std::string>& argv, const fs::path& cwd) {
  pid_t pid = spawnWithStdout(argv, cwd, -1);
  int status = 0;
  // Waits again when a signal interrupts the call.
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string capture(const std::vector<std::string>& argv, int* status) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = spawnWithStdout(argv, {}, fds[1]);
  // The parent's copy of the write end must go, or read would never report end of file.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  // Reads to the end before waiting: a child that fills the pipe blocks until someone reads, so
  // waiting first could hang both.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0)
      out.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      break;
  }
  close(fds[0]);
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0) {
  }
  if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

HttpsTestServer::HttpsTestServer() {
  cert_ = dir_ / "cert.pem";
  fs::path key = dir_ / "key.pem";
  routes_ = dir_ / "routes.json";
  log_ = dir_ / "requests.log";
  if (run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-keyout", key.string(), "-out", cert_.string(), "-days", "2", "-subj",
           "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}) != 0) {
    throw std::runtime_error("openssl req failed");
  }
  // Both files exist before the server starts, so requests() works even before the first request.
  write_file(routes_, "{}");
  write_file(log_, "");

  std::string first = node_.start({ULMAREN_TEST_NODE, ULMAREN_TEST_SERVER_SCRIPT, "--cert", cert_.string(), "--key",
                                   key.string(), "--routes", routes_.string(), "--log", log_.string()});
  if (std::sscanf(first.c_str(), "PORT %d", &port_) != 1) throw std::runtime_error("the test server did not start");
}

BackgroundProcess::~BackgroundProcess() {
  // Guards the -1 of a process never started: kill with pid -1 would signal every process it may.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string BackgroundProcess::start(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = spawnWithStdout(argv, {}, fds[1]);
  close(fds[1]);
  // Blocks until a newline or end of file. A program that can't be executed closes the pipe
  // without output, which leaves the line empty.
  std::string line;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  if (line.empty()) throw std::runtime_error(argv[0] + " did not start");
  return line;
}

PrivateXServer::PrivateXServer() {
  // -displayfd 1: Xvfb picks a free display and prints its number once ready.
  display_ = ":" + xvfb_.start({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
  setenv("DISPLAY", display_.c_str(), 1);
  // A bare display has no session bus: GTK programs started on it autolaunch
  // one and ask it for the accessibility bus, a call that can hang for D-Bus's
  // 25 s timeout on a loaded machine before the first window shows.
  setenv("NO_AT_BRIDGE", "1", 1);
}

std::string HttpsTestServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsTestServer::setRoutes(const std::map<std::string, Route>& routes) {
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [path, route] : routes) {
    nlohmann::json r = {{"status", route.status}, {"body", route.body}, {"headers", route.headers}};
    // bodyFile and location are sent only when set, so the server can tell an absent one from an
    // empty one.
    if (route.body_file) r["bodyFile"] = route.body_file->string();
    if (!route.location.empty()) r["location"] = route.location;
    all[path] = r;
  }
  // Written whole and renamed, so the server never reads half a file.
  fs::path next = routes_.string() + ".next";
  write_file(next, all.dump());
  fs::rename(next, routes_);
}

std::vector<nlohmann::json> HttpsTestServer::requests() const {
  std::vector<nlohmann::json> all;
  std::istringstream in(readFile(log_));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) all.push_back(nlohmann::json::parse(line));
  }
  return all;
}

void HttpsTestServer::clearRequests() { write_file(log_, ""); }

}  // namespace ulmaren::update::testing
