// One instance per profile on Linux: an flock on a file in the profile folder
// decides who holds it, a FIFO beside it carries a later start's request to
// show the window, and a second FIFO carries the holder's answer back. All
// three live in the private profile folder, so only the same user reaches
// them.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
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
using Clock = std::chrono::steady_clock;

constexpr const char* kLockName = "ulmaren-instance.lock";
constexpr const char* kRequestName = "ulmaren-instance.fifo";
constexpr const char* kAnswerName = "ulmaren-instance.answer";
// How long a start waits for a holder that neither answers nor lets go.
constexpr auto kHandOverTimeout = std::chrono::seconds(10);
constexpr auto kHandOverRetry = std::chrono::milliseconds(50);

std::string system_reason() { return std::strerror(errno); }

bool is_users_fifo(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode) && info.st_uid == ::geteuid();
}

// One end of a FIFO the holder made. An empty descriptor means there is no
// such FIFO yet, or (for a write end) nobody reading it: the holder has only
// just taken the lock or is letting go.
Result<UniqueFd> open_fifo_end(const std::filesystem::path& path, int access) {
  UniqueFd fd(::open(path.c_str(), access | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENXIO || errno == ENOENT) return UniqueFd();
    return make_error("cannot reach the running instance through " + path.string() + ": " + system_reason());
  }
  if (!is_users_fifo(fd.get())) return make_error("cannot use " + path.string() + ": not a FIFO of this user");
  return fd;
}

class FifoInstanceLock final : public InstanceLock {
 public:
  FifoInstanceLock(UniqueFd lock, UniqueFd requests, UniqueFd keep_open, std::filesystem::path answer_path,
                   UniqueFd stop)
      : lock_(std::move(lock)),
        requests_(std::move(requests)),
        keep_open_(std::move(keep_open)),
        answer_path_(std::move(answer_path)),
        stop_(std::move(stop)) {}

  ~FifoInstanceLock() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

  void on_show_request(std::function<bool()> show) override {
    std::lock_guard lock(mutex_);
    show_ = std::move(show);
    // Requests wait in the FIFO until there is a window to answer them with.
    if (show_ && !thread_.joinable()) start_serving();
  }

 private:
  // The thread starts with every signal blocked: a signal sent to the process
  // is the window's to take (it closes on SIGTERM), and one that reached this
  // thread would end the program on the spot.
  void start_serving() {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    thread_ = std::thread([this] { serve(); });
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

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
      const auto count = ::read(requests_.get(), buffer, sizeof buffer);
      if (count <= 0) continue;
      std::lock_guard lock(mutex_);
      if (show_ && show_()) answer(static_cast<std::size_t>(count));
    }
  }

  // One byte back for each request. A window that will not be seen gives no
  // answer, and the later start waits for the lock instead.
  void answer(std::size_t requests) {
    auto fd = open_fifo_end(answer_path_, O_WRONLY);
    if (!fd || !fd->valid()) return;  // the asking start has given up already
    const std::string bytes(requests, 'y');
    [[maybe_unused]] auto n = ::write(fd->get(), bytes.data(), bytes.size());
  }

  UniqueFd lock_;
  UniqueFd requests_;
  UniqueFd keep_open_;  // a writer of our own, so the FIFO never reads as closed
  const std::filesystem::path answer_path_;
  UniqueFd stop_;
  std::mutex mutex_;
  std::function<bool()> show_;
  std::thread thread_;
};

// The FIFOs may be left from an instance that crashed; they are used again
// only if they are still FIFOs of this user, and never readable or writable
// by others. Returns the read end.
Result<UniqueFd> make_private_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
    return make_error("cannot create " + path.string() + ": " + system_reason());
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return make_error("cannot open " + path.string() + ": " + system_reason());
  if (!is_users_fifo(fd.get())) return make_error("cannot use " + path.string() + ": not a FIFO of this user");
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || ((info.st_mode & 0777) != 0600 && ::fchmod(fd.get(), 0600) != 0)) {
    return make_error("cannot protect " + path.string() + ": " + system_reason());
  }
  return fd;
}

enum class Claim { kHeld, kAnswered, kRetry };

struct InstanceFiles {
  std::filesystem::path lock;
  std::filesystem::path requests;
  std::filesystem::path answers;
};

// A holder that has only just taken the lock opens its FIFOs a moment later
// (kRetry). Once a request is out, the holder either answers that its window
// comes to the front, or it is ending and lets go of the lock without an
// answer; this start then holds the profile itself.
Result<Claim> try_claim(int lock_fd, const InstanceFiles& files, Clock::time_point deadline) {
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return Claim::kHeld;
  if (errno != EWOULDBLOCK) return make_error("cannot lock the profile: " + system_reason());

  // Open before the request goes out, so that the answer has a reader.
  auto answers = open_fifo_end(files.answers, O_RDONLY);
  if (!answers) return answers.error();
  if (!answers->valid()) return Claim::kRetry;
  // A writer of our own keeps the read end from reporting a hang-up after each
  // answer the holder writes and closes.
  auto answers_open = open_fifo_end(files.answers, O_WRONLY);
  if (!answers_open) return answers_open.error();
  auto request = open_fifo_end(files.requests, O_WRONLY);
  if (!request) return request.error();
  if (!request->valid()) return Claim::kRetry;
  // One byte is one request; a full FIFO already holds requests enough.
  [[maybe_unused]] auto n = ::write(request->get(), "s", 1);
  request->reset();

  for (;;) {
    pollfd fd{answers->get(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(kHandOverRetry.count()));
    if (ready > 0 && (fd.revents & POLLIN)) {
      char answer;
      if (::read(answers->get(), &answer, 1) == 1) return Claim::kAnswered;
    }
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return Claim::kHeld;
    if (errno != EWOULDBLOCK) return make_error("cannot lock the profile: " + system_reason());
    if (Clock::now() >= deadline) return Claim::kRetry;
  }
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> claim_instance(const std::filesystem::path& profile_dir) {
  std::error_code ec;
  std::filesystem::create_directories(profile_dir, ec);
  if (ec) return make_error("cannot create the web view's data folder " + profile_dir.string() + ": " + ec.message());
  std::filesystem::permissions(profile_dir, std::filesystem::perms::owner_all, ec);

  // The kernel lets go of an flock when its holder ends, however it ends, so
  // a crashed instance never blocks the next start.
  const InstanceFiles files{profile_dir / kLockName, profile_dir / kRequestName, profile_dir / kAnswerName};
  UniqueFd lock(::open(files.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return make_error("cannot open " + files.lock.string() + ": " + system_reason());

  const auto deadline = Clock::now() + kHandOverTimeout;
  for (;;) {
    auto claim = try_claim(lock.get(), files, deadline);
    if (!claim) return claim.error();
    if (*claim == Claim::kAnswered) return std::unique_ptr<InstanceLock>();
    if (*claim == Claim::kHeld) break;
    if (Clock::now() >= deadline) {
      return make_error("the instance running on " + profile_dir.string() + " does not answer");
    }
    std::this_thread::sleep_for(kHandOverRetry);
  }

  // The answer FIFO exists before requests can come in, so that no later
  // start finds the one without the other.
  auto answers = make_private_fifo(files.answers);
  if (!answers) return answers.error();
  auto requests = make_private_fifo(files.requests);
  if (!requests) return requests.error();
  UniqueFd keep_open(::open(files.requests.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!keep_open.valid() || !stop.valid()) {
    return make_error("cannot listen on " + files.requests.string() + ": " + system_reason());
  }
  return std::unique_ptr<InstanceLock>(std::make_unique<FifoInstanceLock>(
      std::move(lock), std::move(requests.value()), std::move(keep_open), files.answers, std::move(stop)));
}

}  // namespace ulmaren::platform
