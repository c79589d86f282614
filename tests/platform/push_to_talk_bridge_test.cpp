// What the page's push-to-talk calls do to the key watch, and what the page
// hears back.

#include "platform/push_to_talk_bridge.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;
using ulmaren::platform::KeyWatch;
using ulmaren::platform::parse_push_to_talk_payload;
using ulmaren::platform::PlatformKey;
using ulmaren::platform::PushToTalkBridge;
using ulmaren::platform::PushToTalkCall;

// A watch that does what it is told and remembers it; press() stands for
// the platform seeing the key go down.
class RecordingWatch : public KeyWatch {
 public:
  bool accepts = true;
  std::optional<PlatformKey> watched;
  bool enabled = true;
  int watches = 0;

  void on_press(Press press) override { press_ = std::move(press); }
  bool watch(const PlatformKey& key) override {
    ++watches;
    watched.reset();
    if (accepts) watched = key;
    return accepts;
  }
  void release() override { watched.reset(); }
  void set_enabled(bool on) override { enabled = on; }

  void press() {
    if (watched && enabled && press_) press_();
  }
  bool has_callback() const { return static_cast<bool>(press_); }

 private:
  Press press_;
};

struct Sent {
  std::string document;
  json message;
};

class PushToTalkBridgeTest : public ::testing::Test {
 protected:
  RecordingWatch watch;
  std::vector<Sent> sent;
  std::optional<PushToTalkBridge> bridge{
      std::in_place, watch, [this](const std::string& document, const std::string& message) {
        sent.push_back({document, json::parse(message)});
      }};

  void call(const std::string& document, const json& message) {
    ASSERT_TRUE(bridge->handle(document, message.dump())) << message.dump();
  }
  static json registered(bool ok) { return {{"ptt", "registered"}, {"ok", ok}}; }
  static json toggle() { return {{"ptt", "toggle"}}; }
};

TEST(PushToTalkPayload, TellsItsCallsFromTheCredentialCalls) {
  const struct {
    std::string payload;
    bool is_push_to_talk;
    bool usable;
  } cases[] = {
      {R"({"ptt":"register","code":"KeyQ"})", true, true},
      {R"({"ptt":"register","code":7})", true, true},
      {R"({"ptt":"register"})", true, true},
      {R"({"ptt":"unregister"})", true, true},
      {R"({"ptt":"enable","enabled":false})", true, true},
      {R"({"ptt":"enable","enabled":"false"})", true, false},
      {R"({"ptt":"enable"})", true, false},
      {R"({"ptt":"toggle"})", true, false},
      {R"({"ptt":["register"],"code":"KeyQ"})", true, false},
      {R"({"id":1,"op":"get","key":"ur_token"})", false, false},
      {R"(["ptt","register"])", false, false},
      {"not json", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_push_to_talk_payload(c.payload);
    EXPECT_EQ(parsed.is_push_to_talk, c.is_push_to_talk) << c.payload;
    EXPECT_EQ(parsed.call.has_value(), c.usable) << c.payload;
  }
  const auto enable = parse_push_to_talk_payload(R"({"ptt":"enable","enabled":true})");
  ASSERT_TRUE(enable.call);
  EXPECT_EQ(enable.call->op, PushToTalkCall::Op::kSetEnabled);
  EXPECT_TRUE(enable.call->enabled);
  const auto reg = parse_push_to_talk_payload(R"({"ptt":"register","code":"F13"})");
  ASSERT_TRUE(reg.call);
  EXPECT_EQ(reg.call->op, PushToTalkCall::Op::kRegister);
  EXPECT_EQ(reg.call->code, "F13");
}

TEST_F(PushToTalkBridgeTest, RegistersTheKeyAndTogglesOncePerPress) {
  call("doc1", {{"ptt", "register"}, {"code", "CapsLock"}});
  ASSERT_TRUE(watch.watched);
  EXPECT_EQ(watch.watched->evdev, 58);
  EXPECT_EQ(watch.watched->virtual_key, 0x14);
  call("doc1", {{"ptt", "enable"}, {"enabled", true}});
  watch.press();
  watch.press();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].document, "doc1");
  EXPECT_EQ(sent[0].message, registered(true));
  EXPECT_EQ(sent[1].message, toggle());
  EXPECT_EQ(sent[2].document, "doc1");
  EXPECT_EQ(sent[2].message, toggle());
}

TEST_F(PushToTalkBridgeTest, ANewRegistrationReplacesTheKey) {
  call("doc1", {{"ptt", "register"}, {"code", "CapsLock"}});
  call("doc1", {{"ptt", "register"}, {"code", "KeyQ"}});
  ASSERT_TRUE(watch.watched);
  EXPECT_EQ(watch.watched->evdev, 16);
  EXPECT_EQ(watch.watches, 2);
}

TEST_F(PushToTalkBridgeTest, BadCodesReportFalseAndLeaveNothingWatched) {
  const json cases[] = {
      json(""),      json("capslock"),      json("KeyQ" + std::string(10 * 1024, 'x')), json(42),
      json(nullptr), json::array({"KeyQ"}), json::object({{"code", "KeyQ"}}),
  };
  for (const auto& code : cases) {
    call("doc1", {{"ptt", "register"}, {"code", "KeyQ"}});
    ASSERT_TRUE(watch.watched);
    sent.clear();
    call("doc1", {{"ptt", "register"}, {"code", code}});
    EXPECT_FALSE(watch.watched) << code.dump().substr(0, 40);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, registered(false)) << code.dump().substr(0, 40);
    watch.press();
    EXPECT_EQ(sent.size(), 1u) << "a press reached the page after a failed registration";
  }
  sent.clear();
  call("doc1", {{"ptt", "register"}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message, registered(false));
}

TEST_F(PushToTalkBridgeTest, AWatchThatFailsIsReportedAsFalse) {
  watch.accepts = false;
  call("doc1", {{"ptt", "register"}, {"code", "KeyQ"}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message, registered(false));
}

TEST_F(PushToTalkBridgeTest, UnregisterAndDisableStopTheToggles) {
  call("doc1", {{"ptt", "register"}, {"code", "KeyQ"}});
  call("doc1", {{"ptt", "enable"}, {"enabled", false}});
  EXPECT_FALSE(watch.enabled);
  watch.press();
  call("doc1", {{"ptt", "enable"}, {"enabled", true}});
  watch.press();
  call("doc1", {{"ptt", "unregister"}});
  EXPECT_FALSE(watch.watched);
  watch.press();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].message, toggle());
}

TEST_F(PushToTalkBridgeTest, AThousandRegistrationsEndWithOneWatchOrNone) {
  for (int i = 0; i < 1000; ++i) {
    call("doc1", {{"ptt", "register"}, {"code", i % 2 ? "KeyQ" : "F13"}});
    call("doc1", {{"ptt", "unregister"}});
  }
  EXPECT_FALSE(watch.watched);
  call("doc1", {{"ptt", "register"}, {"code", "KeyQ"}});
  EXPECT_TRUE(watch.watched);
}

TEST_F(PushToTalkBridgeTest, ADocumentThatIsGoneHearsNothing) {
  call("doc1", {{"ptt", "register"}, {"code", "KeyQ"}});
  call("doc1", {{"ptt", "enable"}, {"enabled", false}});
  sent.clear();
  bridge->document_gone("doc2");
  EXPECT_TRUE(watch.watched) << "another document's end released the key";
  bridge->document_gone("doc1");
  EXPECT_FALSE(watch.watched);
  EXPECT_TRUE(watch.enabled) << "the next document starts enabled";
  watch.press();
  EXPECT_TRUE(sent.empty());
}

TEST_F(PushToTalkBridgeTest, ANewDocumentStartsWithNothingOfTheOld) {
  call("doc1", {{"ptt", "register"}, {"code", "KeyQ"}});
  call("doc1", {{"ptt", "enable"}, {"enabled", false}});
  sent.clear();
  // The reload's new document speaks before the host heard the old one end.
  call("doc2", {{"ptt", "unregister"}});
  EXPECT_TRUE(watch.enabled);
  call("doc2", {{"ptt", "register"}, {"code", "KeyW"}});
  watch.press();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].document, "doc2");
  EXPECT_EQ(sent[1].message, toggle());
}

TEST_F(PushToTalkBridgeTest, LeavesTheCredentialCallsAlone) {
  EXPECT_FALSE(bridge->handle("doc1", R"({"id":1,"op":"get","key":"ur_token"})"));
  EXPECT_TRUE(bridge->handle("doc1", R"({"ptt":"enable","enabled":"yes"})"));
  EXPECT_TRUE(watch.enabled);
  EXPECT_TRUE(sent.empty());
}

TEST_F(PushToTalkBridgeTest, ReleasesTheKeyWhenItEnds) {
  call("doc1", {{"ptt", "register"}, {"code", "KeyQ"}});
  bridge.reset();
  EXPECT_FALSE(watch.watched);
  EXPECT_FALSE(watch.has_callback());
}

}  // namespace
