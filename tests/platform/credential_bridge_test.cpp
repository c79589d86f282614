// What the page may send to the credential store and what it gets back.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/credential_bridge.hpp"

namespace {

using nlohmann::json;
using ulmaren::platform::CredentialBridge;
using ulmaren::platform::CredentialRequest;
using ulmaren::platform::CredentialStore;
using ulmaren::make_error;
using ulmaren::platform::kMaxCredentialValueBytes;
using ulmaren::platform::parse_credential_call;
using ulmaren::Result;

// A valid key is "ur_" in lower case followed by 1 to 64 characters; the cases of 64 and 65
// letters mark the upper edge, and "ur_" alone the lower. Spaces, hyphens and letters outside
// ASCII are refused. The key with a NUL is built with an explicit length of 6, because a plain
// literal would end at "ur_a", which is valid.
TEST(CredentialKey, AcceptsOnlyThePagesStorageNames) {
  const struct {
    std::string key;
    bool valid;
  } cases[] = {
      {"ur_token", true},
      {"ur_turnCreds", true},
      {"ur_a_1", true},
      {"ur_" + std::string(64, 'x'), true},
      {"ur_" + std::string(65, 'x'), false},
      {"ur_", false},
      {"token", false},
      {"UR_token", false},
      {"ur_to ken", false},
      {"ur_tok-en", false},
      {"ur_токен", false},
      {std::string("ur_a\0b", 6), false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ulmaren::platform::is_valid_credential_key(c.key), c.valid) << "key: " << c.key;
  }
}

// The result has two layers. The outer optional says whether the payload had an id that can be
// answered, and the inner request holds either the parsed call or the reason for refusing it. Both
// have to be checked before the request is read.
TEST(CredentialCall, ParsesWellFormedCalls) {
  auto get = parse_credential_call(R"({"id":1,"op":"get","key":"ur_token"})");
  ASSERT_TRUE(get && get->request.ok());
  EXPECT_EQ(get->id, 1);
  EXPECT_EQ(get->request->op, CredentialRequest::Op::kGet);
  EXPECT_EQ(get->request->key, "ur_token");

  // The id is 2^53 - 1, the largest integer JavaScript counts as safe, and must come through
  // unchanged. The value is the four-letter string "null", which must not be confused with a JSON
  // null.
  auto set = parse_credential_call(R"({"id":9007199254740991,"op":"set","key":"ur_turnCreds","value":"null"})");
  ASSERT_TRUE(set && set->request.ok());
  EXPECT_EQ(set->id, 9007199254740991);
  EXPECT_EQ(set->request->op, CredentialRequest::Op::kSet);
  EXPECT_EQ(set->request->value, "null");

  auto remove = parse_credential_call(R"({"id":3,"op":"remove","key":"ur_token"})");
  ASSERT_TRUE(remove && remove->request.ok());
  EXPECT_EQ(remove->request->op, CredentialRequest::Op::kRemove);
}

TEST(CredentialCall, RefusesMalformedCallsWithAReply) {
  // One byte over the limit, so the last case fails for its size alone.
  const std::string too_large(kMaxCredentialValueBytes + 1, 'v');
  const std::string cases[] = {
      R"({"id":1})",
      R"({"id":1,"op":"list","key":"ur_token"})",
      R"({"id":1,"op":7,"key":"ur_token"})",
      R"({"id":1,"op":"get"})",
      R"({"id":1,"op":"get","key":"token"})",
      R"({"id":1,"op":"get","key":["ur_token"]})",
      R"({"id":1,"op":"get","key":"ur_token","value":"x"})",
      R"({"id":1,"op":"set","key":"ur_token"})",
      R"({"id":1,"op":"set","key":"ur_token","value":{"a":1}})",
      R"({"id":1,"op":"set","key":"ur_token","value":null})",
      R"({"id":1,"op":"set","key":"ur_token","value":")" + too_large + R"("})",
  };
  // Each payload carries the usable id 1, so the parser must keep the id and put the refusal in
  // the inner request; the page can then be answered. Messages show only the first 80 characters
  // because one payload exceeds the value limit.
  for (const auto& payload : cases) {
    auto call = parse_credential_call(payload);
    ASSERT_TRUE(call.has_value()) << payload.substr(0, 80);
    EXPECT_EQ(call->id, 1);
    EXPECT_FALSE(call->request.ok()) << payload.substr(0, 80);
  }
}

// Without a usable id there is nothing to address a reply to, so the outer optional is empty.
// Usable means a JSON integer from 1 to 2^53 - 1: the string "1", 0, -4, 1.5 and 2^53 all fall
// outside.
TEST(CredentialCall, IgnoresPayloadsWithoutAnAnswerableId) {
  const std::string cases[] = {
      "",
      "not json",
      "[1,2]",
      R"("ur_token")",
      R"({"op":"get","key":"ur_token"})",
      R"({"id":"1","op":"get","key":"ur_token"})",
      R"({"id":0,"op":"get","key":"ur_token"})",
      R"({"id":-4,"op":"get","key":"ur_token"})",
      R"({"id":1.5,"op":"get","key":"ur_token"})",
      R"({"id":9007199254740992,"op":"get","key":"ur_token"})",
  };
  for (const auto& payload : cases) EXPECT_FALSE(parse_credential_call(payload).has_value()) << payload;
}

// A store in memory; can be told to fail every call.
class MemoryStore : public CredentialStore {
 public:
  // Has no lock, so it is set before the bridge that will use the store is created.
  bool failing = false;
  std::map<std::string, std::string> values;

  Result<std::optional<std::string>> read(std::string_view key) override {
    if (failing) return make_error("store unavailable");
    auto it = values.find(std::string(key));
    // A key that is not there is a success with an empty optional, which keeps it apart from a
    // store that failed.
    if (it == values.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  Result<void> write(std::string_view key, std::string_view value) override {
    if (failing) return make_error("store unavailable");
    values[std::string(key)] = std::string(value);
    return {};
  }
  Result<void> remove(std::string_view key) override {
    if (failing) return make_error("store unavailable");
    // Erasing an absent key does nothing and still succeeds; the second removal in the order test
    // relies on this.
    values.erase(std::string(key));
    return {};
  }
};

// Collects replies from the bridge's worker.
class Replies {
 public:
  // The callback keeps a pointer to this object, so Replies has to outlive the bridge. The tests
  // declare it first, which makes it the later one to be destroyed.
  CredentialBridge::Reply sink() {
    return [this](std::string reply) {
      std::lock_guard lock(mutex_);
      replies_.push_back(json::parse(reply));
      changed_.notify_all();
    };
  }
  std::vector<json> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so replies that came earlier are not missed. After
    // five seconds whatever has arrived is returned, possibly fewer than asked for, so callers
    // check the size before they index.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return replies_.size() >= count; });
    return replies_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> replies_;
};

TEST(CredentialBridge, RunsCallsInOrderAndAnswersEach) {
  MemoryStore store;
  Replies replies;
  {
    CredentialBridge bridge(&store);
    bridge.handle(R"({"id":1,"op":"get","key":"ur_token"})", replies.sink());
    bridge.handle(R"({"id":2,"op":"set","key":"ur_token","value":"Привет \"мир\""})", replies.sink());
    bridge.handle(R"({"id":3,"op":"get","key":"ur_token"})", replies.sink());
    bridge.handle(R"({"id":4,"op":"remove","key":"ur_token"})", replies.sink());
    bridge.handle(R"({"id":5,"op":"remove","key":"ur_token"})", replies.sink());
    bridge.handle(R"({"id":6,"op":"get","key":"ur_token"})", replies.sink());
    // Waits while the bridge is still alive, so the test does not depend on what its destructor
    // does with calls still queued.
    replies.wait_for(6);
  }
  const auto all = replies.wait_for(6);
  ASSERT_EQ(all.size(), 6u);
  // Calls 1 and 6 find no key and answer null, as set and remove also do. Call 3 must return
  // exactly what call 2 stored, with its Cyrillic letters and quotes, which works only if the
  // calls ran in order.
  const json expected[] = {
      {{"id", 1}, {"ok", true}, {"value", nullptr}},
      {{"id", 2}, {"ok", true}, {"value", nullptr}},
      {{"id", 3}, {"ok", true}, {"value", "Привет \"мир\""}},
      {{"id", 4}, {"ok", true}, {"value", nullptr}},
      {{"id", 5}, {"ok", true}, {"value", nullptr}},
      {{"id", 6}, {"ok", true}, {"value", nullptr}},
  };
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(all[i], expected[i]) << i;
}

TEST(CredentialBridge, FailuresRejectWithoutTheValue) {
  MemoryStore store;
  store.failing = true;
  Replies replies;
  CredentialBridge bridge(&store);
  // Two kinds of failure: this call is well formed and fails in the store, while the next is
  // refused for the space in its key. Both must be answered with an error text, and neither reply
  // may repeat the value.
  bridge.handle(R"({"id":7,"op":"set","key":"ur_token","value":"s3cr3t-value"})", replies.sink());
  bridge.handle(R"({"id":8,"op":"get","key":"bad key"})", replies.sink());
  const auto all = replies.wait_for(2);
  ASSERT_EQ(all.size(), 2u);
  for (const auto& reply : all) {
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_TRUE(reply["error"].is_string()) << reply.dump();
    EXPECT_EQ(reply.dump().find("s3cr3t"), std::string::npos) << reply.dump();
  }
}

TEST(CredentialBridge, WithoutAStoreEveryCallFails) {
  Replies replies;
  // A null store is accepted here, and the call must still get a failed reply, so that the page is
  // not left waiting.
  CredentialBridge bridge(nullptr);
  bridge.handle(R"({"id":1,"op":"get","key":"ur_token"})", replies.sink());
  const auto all = replies.wait_for(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["ok"], false);
}

}  // namespace
