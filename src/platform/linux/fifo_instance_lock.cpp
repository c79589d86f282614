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
// How long a start waits for a holder that neither answers nor lets go.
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

// The FIFO may be left from an instance that crashed; it is used again only if
// it is still a FIFO of this user, and never readable or writable by others.
Result<UniqueFd> open_request_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
    return make_error("cannot create " + path.string() + ": " + system_reason());
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return make_error("cannot open " + path.string() + ": " + system_reason());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISFIFO(info.st_mode) || info.st_uid != ::geteuid()) {
    return make_error("cannot use " + path.string() + ": not a FIFO of this user");
  }
  if ((info.st_mode & 0777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    return make_error("cannot protect " + path.string() + ": " + system_reason());
  }
  return fd;
}

// A holder that has only just taken the lock opens its FIFO a moment later, and
// one that is ending closes its FIFO a moment before it lets go of the lock:
// either way, asking again shortly settles it.
enum class Claim { kHeld, kAsked, kRetry };

Result<Claim> try_claim(int lock_fd, const std::filesystem::path& request_path) {
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return Claim::kHeld;
  if (errno != EWOULDBLOCK) return make_error("cannot lock the profile: " + system_reason());
  UniqueFd fd(::open(request_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENXIO || errno == ENOENT) return Claim::kRetry;
    return make_error("cannot reach the running instance through " + request_path.string() + ": " + system_reason());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISFIFO(info.st_mode) || info.st_uid != ::geteuid()) {
    return make_error("cannot use " + request_path.string() + ": not a FIFO of this user");
  }
  // One byte is one request; a full FIFO already holds requests enough.
  [[maybe_unused]] auto n = ::write(fd.get(), "s", 1);
  return Claim::kAsked;
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> claim_instance(const std::filesystem::path& profile_dir) {
  std::error_code ec;
  std::filesystem::create_directories(profile_dir, ec);
  if (ec) return make_error("cannot create the web view's data folder " + profile_dir.string() + ": " + ec.message());
  std::filesystem::permissions(profile_dir, std::filesystem::perms::owner_all, ec);

  // The kernel lets go of an flock when its holder ends, however it ends, so
  // a crashed instance never blocks the next start.
  const auto lock_path = profile_dir / kLockName;
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return make_error("cannot open " + lock_path.string() + ": " + system_reason());
  const auto request_path = profile_dir / kRequestName;

  const auto deadline = std::chrono::steady_clock::now() + kHandOverTimeout;
  for (;;) {
    auto claim = try_claim(lock.get(), request_path);
    if (!claim) return claim.error();
    if (*claim == Claim::kAsked) return std::unique_ptr<InstanceLock>();
    if (*claim == Claim::kHeld) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      return make_error("the instance running on " + profile_dir.string() + " does not answer");
    }
    std::this_thread::sleep_for(kHandOverRetry);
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
