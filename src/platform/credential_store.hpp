#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ulmaren::platform {

// The current user's protected store for the page's secrets (session token,
// TURN credentials): one text value per key, encrypted by the platform and kept
// across runs and updates. Every operation blocks the calling thread, for at
// most the store's timeout while the store itself is working and for as long
// as the member takes to answer a question of the platform's (a keyring to
// create), so callers keep it off the thread that serves the page. Values
// never appear in an Error message.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The value under `key`, or nullopt when there is none.
  virtual Result<std::optional<std::string>> read(std::string_view key) = 0;
  // Stores `value` under `key`, replacing an earlier one.
  virtual Result<void> write(std::string_view key, std::string_view value) = 0;
  // Removes `key`; removing an absent key succeeds.
  virtual Result<void> remove(std::string_view key) = 0;
  // Ends the operation under way, if any, and fails every later one; any
  // thread. Stores whose operations never wait on the member need not act.
  virtual void stop() {}
};

// Long enough for a store that has to be started on first use, short enough
// that a store which never answers cannot leave the page waiting for long. A
// question the store puts to the member is not bounded by it.
inline constexpr std::chrono::milliseconds kCredentialTimeout{5000};

// The platform's store for the current user, under the application identifier,
// holding the secrets of the web-view profile in `profile_dir`. The page's
// secrets belong with its local storage: a second profile is a second member,
// so stores of different profiles never see or replace each other's values.
std::unique_ptr<CredentialStore> create_credential_store(
    const std::filesystem::path& profile_dir,
    std::chrono::milliseconds timeout = kCredentialTimeout);

}  // namespace ulmaren::platform
