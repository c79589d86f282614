// One instance per profile, with real files, locks and FIFOs: a later claim
// of a held profile reaches the holder as a request to show its window and
// gets no lock; a holder that is ending leaves it waiting, and hands it the
// profile as it lets go; once the holder lets go, the profile can be claimed
// again.
#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using ulmaren::platform::claim_instance;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ulmaren-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

bool wait_for(const std::atomic<int>& value, int expected) {
  for (int i = 0; i < 200 && value != expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return value == expected;
}

// Whether a request waits unread in the holder's FIFO, looked at without
// taking it.
bool wait_for_pending_request(const fs::path& profile) {
  const fs::path fifo = profile / "ulmaren-instance.fifo";
  for (int i = 0; i < 200; ++i) {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    int pending = 0;
    if (fd >= 0) {
      ::ioctl(fd, FIONREAD, &pending);
      ::close(fd);
    }
    if (pending > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST_F(InstanceLockTest, LaterClaimsAskTheHolderToShowItsWindow) {
  const fs::path profile = dir_ / "webview";
  auto first = claim_instance(profile);
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_NE(first.value(), nullptr) << "the first claim holds the profile";
  EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);

  std::atomic<int> shown{0};
  first.value()->on_show_request([&shown] {
    ++shown;
    return true;
  });
  for (int expected = 1; expected <= 2; ++expected) {
    auto later = claim_instance(profile);
    ASSERT_TRUE(later.ok()) << later.error().message;
    EXPECT_EQ(later.value(), nullptr) << "claim " << expected << " got a lock of its own";
    EXPECT_TRUE(wait_for(shown, expected)) << "show requests seen: " << shown;
  }

  // Another profile is another instance.
  auto other = claim_instance(dir_ / "other");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other.value(), nullptr);

  first.value().reset();
  auto again = claim_instance(profile);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_NE(again.value(), nullptr) << "the profile stays taken after its holder let go";
  EXPECT_EQ(shown, 2);
}

// A later start that reaches a holder as it closes must not end with no
// window at all. Its request is either never read (the holder has no window
// to show yet, or any longer) or read and turned down (the window is
// closing); either way it waits, and holds the profile once the holder lets
// go.
TEST_F(InstanceLockTest, AHolderEndingWithoutAnAnswerHandsTheProfileOver) {
  const fs::path profile = dir_ / "webview";
  for (const bool reads_requests : {false, true}) {
    SCOPED_TRACE(reads_requests ? "request turned down" : "request never read");
    auto holder = claim_instance(profile);
    ASSERT_TRUE(holder.ok()) << holder.error().message;
    ASSERT_NE(holder.value(), nullptr);
    std::atomic<int> asked{0};
    if (reads_requests) {
      holder.value()->on_show_request([&asked] {
        ++asked;
        return false;
      });
    }

    auto later = std::async(std::launch::async, [&profile] { return claim_instance(profile); });
    if (reads_requests) {
      ASSERT_TRUE(wait_for(asked, 1)) << "the holder never saw the request";
    } else {
      ASSERT_TRUE(wait_for_pending_request(profile)) << "no request reached the FIFO";
    }
    EXPECT_EQ(later.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the later start ended while the holder still held the profile";

    holder.value().reset();
    ASSERT_EQ(later.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto taken = later.get();
    ASSERT_TRUE(taken.ok()) << taken.error().message;
    EXPECT_NE(taken.value(), nullptr) << "the later start got no window: neither an answer nor the profile";
  }
}

// A crash must not lock the user out: a holder killed outright leaves its lock
// file and FIFO behind, and the next start takes the profile over.
TEST_F(InstanceLockTest, AHolderKilledOutrightLeavesTheProfileFree) {
  const fs::path profile = dir_ / "webview";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto claimed = claim_instance(profile);
    const char held = claimed.ok() && claimed.value() ? 'y' : 'n';
    if (held == 'y') claimed.value()->on_show_request([] { return true; });
    [[maybe_unused]] auto n = ::write(ready[1], &held, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(held, 'y') << "the other process did not get the profile";

  // While it runs, this process is the later start.
  auto later = claim_instance(profile);
  ASSERT_TRUE(later.ok()) << later.error().message;
  EXPECT_EQ(later.value(), nullptr);

  ::kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(fs::exists(profile / "ulmaren-instance.fifo"));
  auto next = claim_instance(profile);
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_NE(next.value(), nullptr) << "the killed holder still blocks the profile";
}

// The FIFO takes requests from this user only, whatever was left there, and
// the folder that holds it is the user's alone.
TEST_F(InstanceLockTest, TheRequestFifoIsTheUsersAlone) {
  const fs::path profile = dir_ / "webview";
  fs::create_directories(profile);
  ASSERT_EQ(::chmod(profile.c_str(), 0755), 0);
  const fs::path fifo = profile / "ulmaren-instance.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
  {
    auto claimed = claim_instance(profile);
    ASSERT_TRUE(claimed.ok()) << claimed.error().message;
    ASSERT_NE(claimed.value(), nullptr);
    EXPECT_EQ(fs::status(fifo).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);
  }

  // Something else in its place is refused, not used and not removed.
  fs::remove(fifo);
  { std::ofstream(fifo) << "not a fifo"; }
  auto refused = claim_instance(profile);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find(fifo.string()), std::string::npos) << refused.error().message;
  EXPECT_TRUE(fs::is_regular_file(fifo));
}

TEST_F(InstanceLockTest, AProfileThatCannotBeMadeIsAnError) {
  const fs::path blocker = dir_ / "file";
  { std::ofstream(blocker) << "x"; }
  auto claimed = claim_instance(blocker / "webview");
  ASSERT_FALSE(claimed.ok());
  EXPECT_NE(claimed.error().message.find(blocker.string()), std::string::npos) << claimed.error().message;
}

}  // namespace
