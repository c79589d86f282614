// One instance per profile, with real files, locks and FIFOs: a later claim
// of a held profile reaches the holder as a request to show its window and
// gets no lock; once the holder lets go, the profile can be claimed again.
#include "platform/instance_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

TEST_F(InstanceLockTest, LaterClaimsAskTheHolderToShowItsWindow) {
  const fs::path profile = dir_ / "webview";
  auto first = claim_instance(profile);
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_NE(first.value(), nullptr) << "the first claim holds the profile";
  EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);

  std::atomic<int> shown{0};
  first.value()->on_show_request([&shown] { ++shown; });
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

// The FIFO takes requests from this user only, whatever was left there.
TEST_F(InstanceLockTest, TheRequestFifoIsTheUsersAlone) {
  const fs::path profile = dir_ / "webview";
  fs::create_directories(profile);
  const fs::path fifo = profile / "ulmaren-instance.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
  {
    auto claimed = claim_instance(profile);
    ASSERT_TRUE(claimed.ok()) << claimed.error().message;
    ASSERT_NE(claimed.value(), nullptr);
    EXPECT_EQ(fs::status(fifo).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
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
