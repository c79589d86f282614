// One instance per profile on Linux: an flock on a file in the profile folder
// decides who holds it, and a FIFO beside it carries a later start's request
// to show the window. Both live in the private profile folder, so only the
// same user reaches them.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/instance_lock.hpp"
#include "platform/linux/unique_fd.hpp"

namespace ulmaren::platform {
namespace {

using linux_backend::UniqueFd;

constexpr const char* kLockName = "ulmaren-instance.lock";
constexpr const char* kRequestName = "ulmaren-instance.fifo";
// A holder that has only just taken the lock opens its FIFO a moment later.
constexpr auto kHandOverTimeout = std::chrono::seconds(10);
constexpr auto kHandOverRetry = std::chrono::milliseconds(50);

std::string system_reason() { return std::strerror(errno); }

class FifoInstanceLock final : public InstanceLock {
 public:
  FifoInstanceLock(UniqueFd lock, UniqueFd requests, UniqueFd keep_open, UniqueFd stop)
      : lock_(std::move(lock)), requests_(std::move(requests)), keep_open_(std::move(keep_open)), stop_(std::move(stop)) {
    thread_ = std::thread([this] { serve(); });
  }

  ~FifoInstanceLock() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

  void on_show_request(std::function<void()> show) override {
    std::lock_guard lock(mutex_);
    show_ = std::move(show);
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[] = {{requests_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & POLLIN) return;
      if (!(fds[0].revents & POLLIN)) continue;
      char buffer[64];
      if (::read(requests_.get(), buffer, sizeof buffer) <= 0) continue;
      std::lock_guard lock(mutex_);
      if (show_) show_();
    }
  }

  UniqueFd lock_;
  UniqueFd requests_;
  UniqueFd keep_open_;  // a writer of our own, so the FIFO never reads as closed
  UniqueFd stop_;
  std::mutex mutex_;
  std::function<void()> show_;
  std::thread thread_;
};

Result<UniqueFd> open_request_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
    return make_error("cannot create " + path.string() + ": " + system_reason());
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode) || info.st_uid != ::geteuid()) {
    return make_error("cannot use " + path.string() + ": not a FIFO of this user");
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return make_error("cannot open " + path.string() + ": " + system_reason());
  return fd;
}

// Asks the holder to show its window. A holder still starting may not have
// opened its FIFO yet; one that never does is gone or stuck, and this start
// has nothing to add either way.
void ask_holder_to_show(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + kHandOverTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (fd.valid()) {
      [[maybe_unused]] auto n = ::write(fd.get(), "s", 1);
      return;
    }
    if (errno != ENXIO && errno != ENOENT) return;
    std::this_thread::sleep_for(kHandOverRetry);
  }
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> claim_instance(const std::filesystem::path& profile_dir) {
  std::error_code ec;
  std::filesystem::create_directories(profile_dir, ec);
  if (ec) return make_error("cannot create the web view's data folder " + profile_dir.string() + ": " + ec.message());
  std::filesystem::permissions(profile_dir, std::filesystem::perms::owner_all, ec);

  const auto lock_path = profile_dir / kLockName;
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return make_error("cannot open " + lock_path.string() + ": " + system_reason());
  const auto request_path = profile_dir / kRequestName;
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return make_error("cannot lock " + lock_path.string() + ": " + system_reason());
    ask_holder_to_show(request_path);
    return std::unique_ptr<InstanceLock>();
  }

  auto requests = open_request_fifo(request_path);
  if (!requests) return requests.error();
  UniqueFd keep_open(::open(request_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!keep_open.valid() || !stop.valid()) return make_error("cannot listen on " + request_path.string() + ": " + system_reason());
  return std::unique_ptr<InstanceLock>(
      std::make_unique<FifoInstanceLock>(std::move(lock), std::move(requests.value()), std::move(keep_open), std::move(stop)));
}

}  // namespace ulmaren::platform
