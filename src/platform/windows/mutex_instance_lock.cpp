// One instance per web-view profile on Windows: a named mutex in the user's
// session decides who holds the profile, and a named event beside it carries
// a later start's request to show the window. The later start hands its
// right to take the foreground to the holder, which Windows otherwise keeps
// from a program the user did not just start.

#include <windows.h>
#include <sodium.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/instance_lock.hpp"
#include "platform/windows/win_text.hpp"
#include "ulmaren/build_settings.hpp"

namespace ulmaren::platform {
namespace {

using windows::system_message;
using windows::UniqueHandle;

// "Local\<app id>-<hash of the profile folder>": one name per profile, in the
// user's own session namespace.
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

class MutexInstanceLock final : public InstanceLock {
 public:
  MutexInstanceLock(UniqueHandle mutex, UniqueHandle requests)
      : mutex_(std::move(mutex)), requests_(std::move(requests)), stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::thread([this] { serve(); });
  }

  ~MutexInstanceLock() override {
    ::SetEvent(stop_.get());
    thread_.join();
  }

  void on_show_request(std::function<bool()> show) override {
    std::lock_guard lock(show_mutex_);
    show_ = std::move(show);
  }

 private:
  void serve() {
    const HANDLE waits[] = {requests_.get(), stop_.get()};
    for (;;) {
      const DWORD woken = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (woken != WAIT_OBJECT_0) return;
      std::lock_guard lock(show_mutex_);
      if (show_) show_();
    }
  }

  UniqueHandle mutex_;
  UniqueHandle requests_;  // auto-reset: one show per request
  UniqueHandle stop_;
  std::mutex show_mutex_;
  std::function<bool()> show_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<InstanceLock>> claim_instance(const std::filesystem::path& profile_dir) {
  UniqueHandle requests(::CreateEventW(nullptr, FALSE, FALSE, object_name(profile_dir, L"-show").c_str()));
  if (!requests.valid()) return make_error("cannot claim the profile: " + system_message(::GetLastError()));
  UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, object_name(profile_dir, L"-instance").c_str()));
  const DWORD created = ::GetLastError();
  if (!mutex.valid()) return make_error("cannot claim the profile: " + system_message(created));
  if (created != ERROR_ALREADY_EXISTS) {
    return std::unique_ptr<InstanceLock>(std::make_unique<MutexInstanceLock>(std::move(mutex), std::move(requests)));
  }
  // Another start holds the profile: let it take the foreground, and ask it
  // to show its window.
  ::AllowSetForegroundWindow(ASFW_ANY);
  ::SetEvent(requests.get());
  return std::unique_ptr<InstanceLock>();
}

}  // namespace ulmaren::platform
