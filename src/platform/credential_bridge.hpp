#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/credential_store.hpp"
#include "common/result.hpp"

namespace ulmaren::platform {

// The page-facing side of the credential store, common to every web view: the
// messages window.ulmarenCredentials sends, their checks, and the replies. The
// transport (a DevTools binding on Linux, the web view's message channel on
// Windows) lives in the backend.
//
// Request: {"id": <positive integer>, "op": "get"|"set"|"remove", "key": "ur_…", "value": "…"}
// Reply:   {"id": <same>, "ok": true, "value": "…"|null} or {"id": <same>, "ok": false, "error": "…"}

// Keys are the page's storage names: "ur_" and 1 to 64 ASCII letters, digits or "_".
inline constexpr std::size_t kMaxCredentialKeyLength = 67;
// Far above a session token or TURN credentials; keeps one page call from
// handing the keyring megabytes.
inline constexpr std::size_t kMaxCredentialValueBytes = 64 * 1024;
inline constexpr std::size_t kMaxCredentialPayloadBytes = 4 * kMaxCredentialValueBytes;
// Calls waiting for the store beyond this many are refused at once.
inline constexpr std::size_t kMaxPendingCredentialCalls = 64;

bool is_valid_credential_key(std::string_view key);

struct CredentialRequest {
  enum class Op { kGet, kSet, kRemove };
  Op op = Op::kGet;
  std::string key;
  std::string value;  // kSet only
};

struct CredentialCall {
  std::int64_t id = 0;
  Result<CredentialRequest> request;  // or why it is refused
};

// nullopt when the payload carries no usable id, so there is no one to answer.
std::optional<CredentialCall> parse_credential_call(std::string_view payload);

// The reply text for call `id`: a value (null for absent, or for set/remove) or the failure.
std::string credential_reply(std::int64_t id, const Result<std::optional<std::string>>& outcome);

// Runs the page's calls against a store on one worker thread, in the order
// they arrive, so that a slow or absent store never holds up the thread that
// serves the page.
class CredentialBridge {
 public:
  // Receives one reply; called on the worker thread, or on the caller's for
  // calls refused at once.
  using Reply = std::function<void(std::string reply)>;

  // `store` may be null: every call then fails. The bridge's end stops the
  // store, so that an operation waiting on the member cannot hold it up.
  explicit CredentialBridge(CredentialStore* store);
  ~CredentialBridge();
  CredentialBridge(const CredentialBridge&) = delete;
  CredentialBridge& operator=(const CredentialBridge&) = delete;

  // Handles one payload from the page; `reply` is called exactly once unless
  // the payload has no usable id.
  void handle(std::string_view payload, Reply reply);

 private:
  struct Job {
    std::int64_t id;
    CredentialRequest request;
    Reply reply;
  };

  void work();
  Result<std::optional<std::string>> execute(const CredentialRequest& request);

  CredentialStore* store_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread worker_;  // started on the first call
};

}  // namespace ulmaren::platform
