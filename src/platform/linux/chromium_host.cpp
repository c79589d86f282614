// The main window on Linux: Debian's Chromium in app mode, driven over the
// DevTools pipe. Chromium routes every request of the app origin to us
// (Fetch domain), runs our bootstrap script before the page's own, and carries
// the page's credential and push-to-talk calls over a binding. One thread
// polls the pipe and the key watch's X connection; the credential store runs
// on the bridge's worker and posts its replies back.
//
// This file owns the browser process and the loop that polls it; what is said
// over the pipe is DevToolsSession's.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/chromium_launch.hpp"
#include "platform/linux/credential_relay.hpp"
#include "platform/linux/devtools_session.hpp"
#include "platform/linux/unique_fd.hpp"
#include "platform/linux/x11_raise.hpp"
#include "platform/linux/xinput_key_watch.hpp"
#include "platform/web_view_host.hpp"

namespace ulmaren::platform {
namespace {

using linux_backend::ChildProcess;
using linux_backend::DevToolsPipe;
using linux_backend::ExitStatus;
using linux_backend::UniqueFd;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Chromium needs a few seconds on a cold start on a slow machine; beyond this
// it is stuck and the user is better told so.
constexpr auto kStartTimeout = std::chrono::seconds(60);
// How long a browser asked to close may take before it is terminated.
constexpr auto kCloseGrace = std::chrono::seconds(5);

class ChromiumHost final : public WebViewHost {
 public:
  explicit ChromiumHost(WebViewOptions options)
      : options_(std::move(options)), credentials_(options_.credentials, [this] { wake(); }) {}

  ~ChromiumHost() override {
    // Stop the worker before the queue it posts to goes away.
    credentials_.stop();
    if (browser_) browser_->terminate(kCloseGrace);
  }

  Result<void> open() override;
  Result<void> run() override;
  void close() override;
  bool bring_to_front() override;

 private:
  Result<void> launch();
  // Polls once, for at most `timeout`, and handles what arrived.
  Result<void> pump(std::chrono::milliseconds timeout);
  void raise_window();
  void wake();
  void begin_close();
  Result<void> finish();

  WebViewOptions options_;
  std::optional<ChildProcess> browser_;
  std::optional<DevToolsPipe> pipe_;
  std::optional<linux_backend::RequestSink> request_sink_;
  UniqueFd wake_fd_;    // eventfd: a reply is waiting or close() was called
  UniqueFd signal_fd_;  // SIGINT, SIGTERM, SIGHUP end the window like a close
  bool pipe_open_ = false;
  bool closing_ = false;
  std::optional<Clock::time_point> close_deadline_;
  std::optional<ExitStatus> exit_status_;

  std::atomic<bool> close_requested_{false};
  std::atomic<bool> raise_requested_{false};
  // Set as the window starts to close, for the threads that ask to raise it.
  std::atomic<bool> ending_{false};
  // Its worker wakes the loop through wake_fd_, declared above.
  linux_backend::CredentialRelay credentials_;
  linux_backend::XInputKeyWatch key_watch_;
  // Declared last: it refers to the pipe, the relay and the key watch.
  std::optional<linux_backend::DevToolsSession> session_;
};

Result<void> ChromiumHost::open() {
  if (!linux_backend::has_display()) {
    return make_error("no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not set)");
  }
  if (auto launched = launch(); !launched) return launched;

  const auto deadline = Clock::now() + kStartTimeout;
  while (!session_->page_ready()) {
    if (session_->setup_error()) return make_error(*session_->setup_error());
    if (!pipe_open_ || exit_status_) {
      const auto status = browser_->wait_for(std::chrono::milliseconds(2000));
      return make_error("the web view ended before its window opened" +
                        (status ? " (" + status->describe() + ")" : std::string()));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      browser_->terminate(kCloseGrace);
      return make_error("the web view did not open its window within " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStartTimeout).count()) +
                        " s");
    }
    if (auto pumped = pump(left); !pumped) return pumped;
  }
  return {};
}

Result<void> ChromiumHost::launch() {
  auto program = linux_backend::prepare_chromium(options_);
  if (!program) return program.error();

  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return make_error(std::string("eventfd: ") + std::strerror(errno));
  wake_fd_.reset(wake);

  // A browser that goes away mid-write must not kill the shell; the write
  // error is handled instead.
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so every thread inherits the mask and the
  // signals arrive only through the descriptor.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGHUP);
  if (::pthread_sigmask(SIG_BLOCK, &ending, nullptr) == 0) {
    signal_fd_.reset(::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK));
  }

  auto started = linux_backend::start_chromium(*program, options_);
  if (!started) return started.error();
  browser_.emplace(std::move(started->browser));
  pipe_.emplace(std::move(started->pipe));
  request_sink_.emplace(std::move(started->sink));
  pipe_open_ = true;
  session_.emplace(*pipe_, options_, credentials_, key_watch_, [this] { begin_close(); });
  session_->start();
  return {};
}

Result<void> ChromiumHost::pump(std::chrono::milliseconds timeout) {
  if (close_requested_.exchange(false)) begin_close();
  if (close_deadline_ && Clock::now() >= *close_deadline_) {
    exit_status_ = browser_->terminate(std::chrono::milliseconds(500));
    return {};
  }
  if (close_deadline_) {
    timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(*close_deadline_ - Clock::now()));
  }

  std::vector<pollfd> fds;
  const auto watch = [&fds](int fd, short events) {
    fds.push_back({fd, events, 0});
    return fds.size() - 1;
  };
  std::optional<std::size_t> read_at, write_at, wake_at, signal_at, exit_at, key_at;
  if (pipe_open_) {
    read_at = watch(pipe_->read_fd(), POLLIN);
    if (pipe_->wants_write()) write_at = watch(pipe_->write_fd(), POLLOUT);
  }
  wake_at = watch(wake_fd_.get(), POLLIN);
  if (signal_fd_.valid()) signal_at = watch(signal_fd_.get(), POLLIN);
  if (!exit_status_) exit_at = watch(browser_->exit_fd(), POLLIN);
  if (key_watch_.fd() >= 0) key_at = watch(key_watch_.fd(), POLLIN);

  const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(timeout.count(), 0)));
  if (ready < 0) {
    if (errno == EINTR) return {};
    return make_error(std::string("poll: ") + std::strerror(errno));
  }

  if (write_at && (fds[*write_at].revents & (POLLOUT | POLLERR | POLLHUP))) {
    if (auto written = pipe_->on_writable(); !written) pipe_open_ = false;
  }
  if (read_at && (fds[*read_at].revents & (POLLIN | POLLERR | POLLHUP))) {
    auto open = pipe_->on_readable([this](const Json& event) { session_->on_event(event); });
    if (!open || !open.value()) pipe_open_ = false;
  }
  if (wake_at && (fds[*wake_at].revents & POLLIN)) {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(wake_fd_.get(), &count, sizeof count);
    if (close_requested_.exchange(false)) begin_close();
    if (raise_requested_.exchange(false)) raise_window();
    if (pipe_open_) session_->deliver_credential_replies();
  }
  if (signal_at && (fds[*signal_at].revents & POLLIN)) {
    signalfd_siginfo info;
    while (::read(signal_fd_.get(), &info, sizeof info) == sizeof info) {
    }
    begin_close();
  }
  if (exit_at && (fds[*exit_at].revents & POLLIN)) exit_status_ = browser_->poll_exit();
  if (key_at && (fds[*key_at].revents & (POLLIN | POLLERR | POLLHUP))) key_watch_.dispatch();
  // Send what the handlers above queued without waiting for the next round.
  if (pipe_open_ && pipe_->wants_write()) {
    if (auto written = pipe_->on_writable(); !written) pipe_open_ = false;
  }
  return {};
}

void ChromiumHost::begin_close() {
  ending_ = true;
  if (closing_ || !browser_) return;
  closing_ = true;
  close_deadline_ = Clock::now() + kCloseGrace;
  if (pipe_open_) pipe_->send("Browser.close", Json::object());
}

void ChromiumHost::wake() {
  if (wake_fd_.valid()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof one);
  }
}

void ChromiumHost::close() {
  ending_ = true;
  close_requested_ = true;
  wake();
}

bool ChromiumHost::bring_to_front() {
  if (ending_) return false;
  raise_requested_ = true;
  wake();
  return true;
}

// A window not yet open comes to the front as it opens anyway.
void ChromiumHost::raise_window() {
  if (closing_ || !pipe_open_) return;
  session_->raise_main_window([this] {
    if (browser_ && !exit_status_) linux_backend::raise_windows_of(browser_->pid());
  });
}

Result<void> ChromiumHost::run() {
  if (!browser_) return make_error("the window was not opened");
  while (pipe_open_ && !exit_status_) {
    if (auto pumped = pump(std::chrono::milliseconds(60'000)); !pumped) {
      ending_ = true;
      browser_->terminate(kCloseGrace);
      return pumped;
    }
  }
  ending_ = true;
  return finish();
}

Result<void> ChromiumHost::finish() {
  // The pipe closes as the browser exits; give it a moment to finish writing
  // the profile before ending it.
  if (!exit_status_) exit_status_ = browser_->wait_for(kCloseGrace);
  if (!exit_status_) exit_status_ = browser_->terminate(std::chrono::milliseconds(500));
  const bool asked = closing_;
  credentials_.stop();
  if (exit_status_->success() || asked) return {};
  return make_error("the web view ended unexpectedly (" + exit_status_->describe() + ")");
}

}  // namespace

std::unique_ptr<WebViewHost> create_web_view_host(WebViewOptions options) {
  return std::make_unique<ChromiumHost>(std::move(options));
}

}  // namespace ulmaren::platform
