// One instance per web-view profile on Windows: a named mutex in the user's
// session decides who holds the profile, and two named semaphores beside it
// carry a later start's requests to show the window and the holder's
// answers. The later start hands its right to take the foreground to the
// holder, which Windows otherwise keeps from a program the user did not just
// start.
//
// A mutex belongs to the thread that acquired it, so the lock's own thread
// claims it, holds it for the lock's lifetime and lets it go: whichever
// thread makes or drops the lock, and however the process ends (Windows
// hands an abandoned mutex to the next waiter).

#include <windows.h>
#include <sodium.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/path_text.hpp"
#include "platform/instance_lock.hpp"
#include "platform/windows/win_text.hpp"
#include "ulmaren/build_settings.hpp"

namespace ulmaren::platform {
namespace {

using windows::system_message;
using windows::UniqueHandle;

// How long a later start waits for the holder to answer or to let go.
constexpr DWORD kHandOverTimeoutMs = 10000;
// Requests pending at once; more later starts than that find the semaphore
// full, and the requests already there show the window anyway.
constexpr LONG kMostRequests = 1024;

// "Local\<app id>-<hash of the profile folder><kind>": one name per profile,
// in the user's own session namespace.
std::wstring object_name(const std::filesystem::path& profile_dir, const wchar_t* kind) {
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(profile_dir, error), error);
  if (error) resolved = profile_dir;
  std::wstring scope = resolved.make_preferred().wstring();
  while (scope.size() > 3 && scope.back() == L'\\') scope.pop_back();
  if (!scope.empty()) ::CharLowerBuffW(scope.data(), static_cast<DWORD>(scope.size()));
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(scope.data()),
                     scope.size() * sizeof(wchar_t), nullptr, 0);
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring hex;
  for (unsigned char byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  const auto app = windows::to_wide(settings::kAppIdentifier);
  // Backslashes are the namespace separator in object names.
  std::wstring name = app ? *app : L"ulmaren";
  for (wchar_t& c : name) {
    if (c == L'\\') c = L'_';
  }
  return L"Local\\" + name + L"-" + hex + kind;
}

struct InstanceObjects {
  UniqueHandle mutex;
  UniqueHandle requests;  // one count per later start waiting for its answer
  UniqueHandle answers;   // one count per request answered
};

enum class Claim { kHeld, kAnswered, kNoAnswer };

class MutexInstanceLock final : public InstanceLock {
 public:
  explicit MutexInstanceLock(InstanceObjects objects)
      : objects_(std::move(objects)),
        stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        handler_changed_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

  ~MutexInstanceLock() override {
    ::SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
  }

  // Claims the profile on the lock's thread: held, answered by the holder,
  // or an error.
  Result<Claim> claim() {
    if (!stop_.valid() || !handler_changed_.valid()) {
      return make_error("cannot claim the profile: " + system_message(::GetLastError()));
    }
    std::promise<Result<Claim>> outcome;
    auto claimed = outcome.get_future();
    thread_ = std::thread([this, outcome = std::move(outcome)]() mutable { run(outcome); });
    auto result = claimed.get();
    if (!result || *result != Claim::kHeld) thread_.join();
    return result;
  }

  void on_show_request(std::function<bool()> show) override {
    {
      std::lock_guard lock(show_mutex_);
      show_ = std::move(show);
    }
    ::SetEvent(handler_changed_.get());
  }

 private:
  void run(std::promise<Result<Claim>>& outcome) {
    auto claimed = acquire();
    if (!claimed || *claimed != Claim::kHeld) {
      outcome.set_value(std::move(claimed));
      return;
    }
    outcome.set_value(Claim::kHeld);
    serve();
    ::ReleaseMutex(objects_.mutex.get());
  }

  Result<Claim> acquire() {
    DWORD got = ::WaitForSingleObject(objects_.mutex.get(), 0);
    if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) return Claim::kHeld;
    if (got != WAIT_TIMEOUT) return make_error("cannot claim the profile: " + system_message(::GetLastError()));

    // Another start holds the profile: let it take the foreground, and ask it
    // to show its window. It either answers, or it is ending and lets go of
    // the profile without an answer; this start then holds it itself.
    ::AllowSetForegroundWindow(ASFW_ANY);
    ::ReleaseSemaphore(objects_.requests.get(), 1, nullptr);
    const HANDLE waits[] = {objects_.answers.get(), objects_.mutex.get()};
    got = ::WaitForMultipleObjects(2, waits, FALSE, kHandOverTimeoutMs);
    if (got == WAIT_OBJECT_0) return Claim::kAnswered;
    if (got == WAIT_OBJECT_0 + 1 || got == WAIT_ABANDONED_0 + 1) {
      // Take back one request: ours, or one as good as ours, so that the
      // count left is that of the starts still waiting, whom this holder
      // answers.
      ::WaitForSingleObject(objects_.requests.get(), 0);
      return Claim::kHeld;
    }
    if (got == WAIT_TIMEOUT) return Claim::kNoAnswer;
    return make_error("cannot claim the profile: " + system_message(::GetLastError()));
  }

  // Requests wait unread until there is a window to answer them with. A
  // window that will not be seen any more (it is closing) turns the request
  // down: it goes back for the start that takes the profile over, and no
  // more are read.
  void serve() {
    bool serving = true;
    for (;;) {
      bool answering;
      {
        std::lock_guard lock(show_mutex_);
        answering = serving && static_cast<bool>(show_);
      }
      const HANDLE waits[] = {stop_.get(), handler_changed_.get(), objects_.requests.get()};
      const DWORD woken = ::WaitForMultipleObjects(answering ? 3 : 2, waits, FALSE, INFINITE);
      if (woken == WAIT_OBJECT_0 + 1) continue;
      if (woken != WAIT_OBJECT_0 + 2) return;
      std::lock_guard lock(show_mutex_);
      if (show_ && show_()) {
        ::ReleaseSemaphore(objects_.answers.get(), 1, nullptr);
      } else {
        ::ReleaseSemaphore(objects_.requests.get(), 1, nullptr);
        serving = false;
      }
    }
  }

  InstanceObjects objects_;
  UniqueHandle stop_;
  UniqueHandle handler_changed_;
  std::mutex show_mutex_;
  std::function<bool()> show_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<InstanceLock>> claim_instance(const std::filesystem::path& profile_dir) {
  InstanceObjects objects{
      UniqueHandle(::CreateMutexW(nullptr, FALSE, object_name(profile_dir, L"-instance").c_str())),
      UniqueHandle(::CreateSemaphoreW(nullptr, 0, kMostRequests, object_name(profile_dir, L"-requests").c_str())),
      UniqueHandle(::CreateSemaphoreW(nullptr, 0, kMostRequests, object_name(profile_dir, L"-answers").c_str())),
  };
  if (!objects.mutex.valid() || !objects.requests.valid() || !objects.answers.valid()) {
    return make_error("cannot claim the profile: " + system_message(::GetLastError()));
  }
  auto lock = std::make_unique<MutexInstanceLock>(std::move(objects));
  auto claimed = lock->claim();
  if (!claimed) return claimed.error();
  if (*claimed == Claim::kAnswered) return std::unique_ptr<InstanceLock>();
  if (*claimed == Claim::kNoAnswer) {
    return make_error("the instance running on " + utf8_of(profile_dir) + " does not answer");
  }
  return std::unique_ptr<InstanceLock>(std::move(lock));
}

}  // namespace ulmaren::platform
