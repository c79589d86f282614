// One instance per profile on Windows, with the real named mutex and
// semaphores under Wine: a later claim of a held profile reaches the holder
// as a request to show its window and gets no lock; requests wait for a
// window to answer them; a holder that is ending, or killed outright, hands
// the profile to the start that waits for it, and that start answers the
// others still waiting.

#include <windows.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/instance_lock.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using ulmaren::platform::claim_instance;
using ulmaren::platform::InstanceLock;
using ulmaren::windows_test::ScratchFolder;
using Claimed = std::future<ulmaren::Result<std::unique_ptr<InstanceLock>>>;

// This program again, holding `profile` until it is killed (see main).
constexpr char kHoldFlag[] = "--hold";

bool wait_for(const std::atomic<int>& value, int expected) {
  for (int i = 0; i < 200 && value != expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return value == expected;
}

Claimed claim_later(const fs::path& profile) {
  return std::async(std::launch::async, [profile] { return claim_instance(profile); });
}

bool still_waiting(Claimed& later) {
  return later.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
}

std::unique_ptr<InstanceLock> settled(Claimed& later) {
  if (later.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the later start is still waiting";
    return nullptr;
  }
  auto claimed = later.get();
  if (!claimed.ok()) {
    ADD_FAILURE() << claimed.error().message;
    return nullptr;
  }
  return std::move(claimed.value());
}

TEST(MutexInstanceLockTest, LaterClaimsAskTheHolderToShowItsWindow) {
  ScratchFolder scratch;
  const fs::path profile = scratch.path() / "webview";
  auto first = claim_instance(profile);
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_NE(first.value(), nullptr) << "the first claim holds the profile";

  std::atomic<int> shown{0};
  first.value()->on_show_request([&shown] {
    ++shown;
    return true;
  });
  for (int expected = 1; expected <= 2; ++expected) {
    auto later = claim_instance(profile);
    ASSERT_TRUE(later.ok()) << later.error().message;
    EXPECT_EQ(later.value(), nullptr) << "claim " << expected << " got a lock of its own";
    EXPECT_EQ(shown, expected) << "answered before the window was shown";
  }

  // Another profile is another instance.
  auto other = claim_instance(scratch.path() / "other");
  ASSERT_TRUE(other.ok()) << other.error().message;
  EXPECT_NE(other.value(), nullptr);

  // Dropped on another thread than the one that claimed it, as the lock may be.
  std::thread([&first] { first.value().reset(); }).join();
  auto again = claim_instance(profile);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_NE(again.value(), nullptr) << "the profile stays taken after its holder let go";
  EXPECT_EQ(shown, 2);
}

TEST(MutexInstanceLockTest, RequestsWaitForAWindowToAnswerThem) {
  ScratchFolder scratch;
  const fs::path profile = scratch.path() / "webview";
  auto holder = claim_instance(profile);
  ASSERT_TRUE(holder.ok()) << holder.error().message;
  ASSERT_NE(holder.value(), nullptr);

  auto later = claim_later(profile);
  EXPECT_TRUE(still_waiting(later)) << "answered with no window to show";
  std::atomic<int> shown{0};
  holder.value()->on_show_request([&shown] {
    ++shown;
    return true;
  });
  EXPECT_EQ(settled(later), nullptr) << "the later start took a held profile";
  EXPECT_EQ(shown, 1);
}

// A later start that reaches a holder as it closes must not end with no
// window at all. Its request is either never read or turned down; it waits,
// and holds the profile once the holder lets go. With two such starts, the
// one that takes over shows its window to the other.
TEST(MutexInstanceLockTest, AHolderEndingWithoutAnAnswerHandsTheProfileOver) {
  ScratchFolder scratch;
  const fs::path profile = scratch.path() / "webview";
  for (const bool reads_requests : {false, true}) {
    SCOPED_TRACE(reads_requests ? "requests turned down" : "requests never read");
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

    Claimed later[] = {claim_later(profile), claim_later(profile)};
    if (reads_requests) {
      ASSERT_TRUE(wait_for(asked, 1)) << "the holder never saw a request";
    }
    for (auto& start : later) EXPECT_TRUE(still_waiting(start)) << "a start ended while the profile was held";
    EXPECT_LE(asked, 1) << "requests read after the window was closing";

    holder.value().reset();
    // One start takes the profile over; the other waits for its window.
    auto first_settled = [&later]() -> Claimed& {
      for (;;) {
        for (auto& start : later) {
          if (start.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) return start;
        }
      }
    };
    Claimed& taker = first_settled();
    auto taken = settled(taker);
    ASSERT_NE(taken, nullptr) << "no start took over the profile";
    Claimed& other = &taker == &later[0] ? later[1] : later[0];
    EXPECT_TRUE(still_waiting(other)) << "answered before the new holder had a window";
    std::atomic<int> shown{0};
    taken->on_show_request([&shown] {
      ++shown;
      return true;
    });
    EXPECT_EQ(settled(other), nullptr) << "the other start took a held profile";
    EXPECT_EQ(shown, 1) << "the new holder answered its own request, or none";
  }
}

// A crash must not lock the user out: a holder killed outright leaves the
// profile to the next start.
TEST(MutexInstanceLockTest, AHolderKilledOutrightLeavesTheProfileFree) {
  ScratchFolder scratch;
  const fs::path profile = scratch.path() / "webview";
  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring command = L"\"" + std::wstring(self) + L"\" --hold \"" + profile.wstring() + L"\"";

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child));
  ::CloseHandle(write_end);
  char held = 0;
  DWORD got = 0;
  ASSERT_TRUE(::ReadFile(read_end, &held, 1, &got, nullptr));
  ::CloseHandle(read_end);
  ASSERT_EQ(held, 'y') << "the other process did not get the profile";

  // While it runs, this process is the later start.
  auto later = claim_instance(profile);
  ASSERT_TRUE(later.ok()) << later.error().message;
  EXPECT_EQ(later.value(), nullptr);

  ::TerminateProcess(child.hProcess, 9);
  ::WaitForSingleObject(child.hProcess, INFINITE);
  ::CloseHandle(child.hProcess);
  ::CloseHandle(child.hThread);
  auto next = claim_instance(profile);
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_NE(next.value(), nullptr) << "the killed holder still blocks the profile";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kHoldFlag) == 0) {
    auto claimed = claim_instance(argv[2]);
    const bool held = claimed.ok() && claimed.value();
    if (held) claimed.value()->on_show_request([] { return true; });
    std::fputc(held ? 'y' : 'n', stdout);
    std::fflush(stdout);
    for (;;) ::Sleep(INFINITE);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
