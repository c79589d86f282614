#include "platform/credential_bridge.hpp"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace ulmaren::platform {
namespace {

using nlohmann::json;

// Ids above this cannot round-trip through a JavaScript number.
constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

Result<CredentialRequest> parse_request(const json& message) {
  const auto op = message.find("op");
  if (op == message.end() || !op->is_string()) return make_error("missing operation");
  CredentialRequest request;
  // get_ref borrows the string inside message without a copy and throws for any other type, so the
  // is_string test has to come first.
  const auto& name = op->get_ref<const std::string&>();
  if (name == "get") {
    request.op = CredentialRequest::Op::kGet;
  } else if (name == "set") {
    request.op = CredentialRequest::Op::kSet;
  } else if (name == "remove") {
    request.op = CredentialRequest::Op::kRemove;
  } else {
    return make_error("unknown operation");
  }

  const auto key = message.find("key");
  if (key == message.end() || !key->is_string() || !is_valid_credential_key(key->get_ref<const std::string&>())) {
    return make_error("invalid key: expected ur_ followed by letters, digits or _");
  }
  request.key = key->get<std::string>();

  const auto value = message.find("value");
  if (request.op == CredentialRequest::Op::kSet) {
    if (value == message.end() || !value->is_string()) return make_error("value must be a string");
    // The limit counts the bytes of the decoded string, after JSON escapes are resolved; exactly
    // 65536 still passes.
    if (value->get_ref<const std::string&>().size() > kMaxCredentialValueBytes) {
      return make_error("value too large");
    }
    request.value = value->get<std::string>();
  } else if (value != message.end()) {
    // get and remove must not carry the field at all; even a null value is refused.
    return make_error("unexpected value");
  }
  return request;
}

}  // namespace

bool is_valid_credential_key(std::string_view key) {
  // The prefix alone, with its 3 characters, is too short; "ur_a" is the shortest form that
  // passes.
  if (key.size() <= 3 || key.size() > kMaxCredentialKeyLength || key.substr(0, 3) != "ur_") return false;
  for (char c : key) {
    if (!is_key_char(c)) return false;
  }
  return true;
}

std::optional<CredentialCall> parse_credential_call(std::string_view payload) {
  if (payload.size() > kMaxCredentialPayloadBytes) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value, which is not an object and is
  // turned away by the next test.
  const json message = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return std::nullopt;
  const auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return std::nullopt;
  const auto number = id->get<std::int64_t>();
  // An unsigned id beyond the int64_t range has become negative in the conversion, so the lower
  // bound rejects it too.
  if (number <= 0 || number > kMaxSafeInteger) return std::nullopt;
  // From here on there is an id to answer, so a bad request travels inside the call as an Error.
  return CredentialCall{number, parse_request(message)};
}

std::string credential_reply(std::int64_t id, const Result<std::optional<std::string>>& outcome) {
  json reply = {{"id", id}, {"ok", outcome.ok()}};
  // Only the message goes to the page; the cause is left out of the reply.
  if (!outcome.ok()) {
    reply["error"] = outcome.error().message;
  } else if (outcome.value()) {
    reply["value"] = *outcome.value();
  } else {
    reply["value"] = nullptr;
  }
  // A stored value that is not valid UTF-8 (written by something else) must
  // not abort the reply; the page gets it with replacement characters.
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The bridge does not own the store, which must outlive it because the worker may use it until the
// destructor has joined.
CredentialBridge::CredentialBridge(CredentialStore* store) : store_(store) {}

CredentialBridge::~CredentialBridge() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The operation under way may be waiting on the member, who need not answer
  // now that nobody would hear of it.
  if (store_ != nullptr) store_->stop();
  if (worker_.joinable()) worker_.join();
}

void CredentialBridge::handle(std::string_view payload, Reply reply) {
  auto call = parse_credential_call(payload);
  if (!call) return;
  if (!call->request) {
    reply(credential_reply(call->id, call->request.error()));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (jobs_.size() >= kMaxPendingCredentialCalls) {
      reply(credential_reply(call->id, make_error("too many credential calls at once")));
      return;
    }
    jobs_.push_back(Job{call->id, std::move(call->request.value()), std::move(reply)});
    // Created under the lock, so two first calls cannot both start a thread.
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  }
  wake_.notify_one();
}

void CredentialBridge::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Stopping takes precedence over jobs that are still queued.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, so handle can queue more calls while the store is busy.
    job.reply(credential_reply(job.id, execute(job.request)));
  }
}

// A get passes the store's result through; set and remove report success as an empty optional,
// which credential_reply writes as null.
Result<std::optional<std::string>> CredentialBridge::execute(const CredentialRequest& request) {
  if (store_ == nullptr) return make_error("no credential store");
  switch (request.op) {
    case CredentialRequest::Op::kGet:
      return store_->read(request.key);
    case CredentialRequest::Op::kSet:
      if (auto written = store_->write(request.key, request.value); !written) return written.error();
      return std::optional<std::string>{};
    case CredentialRequest::Op::kRemove:
      if (auto removed = store_->remove(request.key); !removed) return removed.error();
      return std::optional<std::string>{};
  }
  return make_error("unknown operation");
}

}  // namespace ulmaren::platform
