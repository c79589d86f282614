// One instance per profile, with real files, locks and FIFOs: a later claim
// of a held profile reaches the holder as a request to show its window and
// gets no lock; once the holder lets go, the profile can be claimed again.
#include "platform/instance_lock.hpp"

#include <gtest/gtest.h>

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

TEST_F(InstanceLockTest, AProfileThatCannotBeMadeIsAnError) {
  const fs::path blocker = dir_ / "file";
  { std::ofstream(blocker) << "x"; }
  auto claimed = claim_instance(blocker / "webview");
  ASSERT_FALSE(claimed.ok());
  EXPECT_NE(claimed.error().message.find(blocker.string()), std::string::npos) << claimed.error().message;
}

}  // namespace
