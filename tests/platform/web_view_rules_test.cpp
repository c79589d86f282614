// The web-view host's decisions, which the WebView2 host on Windows takes
// from here (it cannot run under Wine, so these are its tests).

#include "platform/web_view_rules.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/credential_bridge.hpp"
#include "platform/credential_store.hpp"

namespace ulmaren::platform {
namespace {

// Checks the host's answers on URLs, headers, messages, permissions, failures and window geometry,
// mostly as tables of inputs and expected results. Decisions that depend on the app's origin are
// asked against kApp, and many of the refused URLs are near misses of it. One test follows whole
// messages through accepted_credential_message and a CredentialBridge into a RecordingStore, where
// the recorded keys show what got through.
constexpr std::string_view kApp = "https://ulmaren.localhost";

// The origin comes back in lower case, with an explicit port kept and path, query and fragment cut
// off. A backslash ends the host just as a slash does, which is how browsers read https URLs.
TEST(Origins, OriginOfUrls) {
  struct Case {
    std::string url;
    std::string origin;
  } cases[] = {
      {"https://ulmaren.localhost/index.html", "https://ulmaren.localhost"},
      {"https://ulmaren.localhost", "https://ulmaren.localhost"},
      {"HTTPS://Ulmaren.LocalHost/main.js?x#y", "https://ulmaren.localhost"},
      {"https://ulmaren.localhost:8443/", "https://ulmaren.localhost:8443"},
      {"https://ulmaren.localhost?q", "https://ulmaren.localhost"},
      {"https://ulmaren.localhost\\path", "https://ulmaren.localhost"},
      {"https://evil@ulmaren.localhost/", ""},  // user information never matches
      {"https://ulmaren.localhost@evil.example/", ""},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"", ""},
      {"://ulmaren.localhost/", ""},
      {"https:///path", ""},
      {"ht tp://ulmaren.localhost/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

// Scheme, host and port must all match. A prefix test would let through the longer host that
// begins with the app's name, and a substring search the app's URL carried in another site's
// query.
TEST(Origins, AppUrls) {
  struct Case {
    std::string url;
    bool app;
  } cases[] = {
      {"https://ulmaren.localhost/index.html", true},
      {"https://ulmaren.localhost", true},
      {"https://ULMAREN.localhost/x", true},
      {"http://ulmaren.localhost/index.html", false},
      {"https://ulmaren.localhost.evil.example/", false},
      {"https://ulmaren.localhost:444/", false},
      {"https://evil.example/?https://ulmaren.localhost/", false},
      {"https://user@ulmaren.localhost/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_url(c.url, kApp), c.app) << c.url;
}

// Lines are joined by CR LF with none after the last. In the mixed list A and F carry line breaks
// and E a NUL, which the explicit length of 4 keeps in the string; a space or a colon can't stand
// in a header name, so only B is left.
TEST(Headers, BlockOfLinesWithoutInjectedOnes) {
  EXPECT_EQ(header_block({{"Content-Type", "text/html"},
                          {"Access-Control-Allow-Origin", "https://ulmaren.localhost"},
                          {"Content-Security-Policy", "default-src 'self'; img-src *"}}),
            "Content-Type: text/html\r\nAccess-Control-Allow-Origin: https://ulmaren.localhost\r\n"
            "Content-Security-Policy: default-src 'self'; img-src *");
  EXPECT_EQ(header_block({}), "");
  EXPECT_EQ(header_block({{"X-Empty", ""}}), "X-Empty: ");
  // Pairs that would add lines or break the block are left out, the rest stays.
  EXPECT_EQ(header_block({{"A", "1\r\nSet-Cookie: x=y"},
                          {"B", "2"},
                          {"Bad Name", "3"},
                          {"", "4"},
                          {"C:D", "5"},
                          {"E", std::string("nul\0", 4)},
                          {"F", "line\nfeed"}}),
            "B: 2");
}

TEST(Headers, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(reason_phrase(299), "");
}

// Counts every call that reaches the store.
class RecordingStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view key) override {
    note(key);
    return std::optional<std::string>("value");
  }
  Result<void> write(std::string_view key, std::string_view) override {
    note(key);
    return {};
  }
  Result<void> remove(std::string_view key) override {
    note(key);
    return {};
  }
  // Returns a copy made under the lock, so a test can poll it while the bridge may be calling the
  // store from another thread.
  std::vector<std::string> keys() {
    std::lock_guard lock(mutex_);
    return keys_;
  }

 private:
  void note(std::string_view key) {
    std::lock_guard lock(mutex_);
    keys_.emplace_back(key);
  }
  std::mutex mutex_;
  std::vector<std::string> keys_;
};

// A message can be stopped in two places: accepted_credential_message returns nothing, or the
// bridge takes the payload and finds no usable call in it. The loop accepts either, and the
// store's empty key list then settles the outcome for all rows together.
TEST(WebMessages, BadMessagesNeverReachTheStore) {
  const std::u16string good = u"{\"id\":1,\"op\":\"get\",\"key\":\"ur_token\"}";
  const std::u16string lone_surrogate = u"{\"id\":1,\"op\":\"set\",\"key\":\"ur_token\",\"value\":\"\xD800\"}";
  std::u16string huge = u"{\"id\":1,\"op\":\"set\",\"key\":\"ur_token\",\"value\":\"";
  // The value alone fills the limit, so the JSON around it is what takes the message over.
  huge.append(kMaxCredentialPayloadBytes, u'a');
  huge += u"\"}";
  struct Case {
    std::string name;
    std::string source;
    bool top_level;
    std::u16string message;
  } cases[] = {
      {"not JSON", "https://ulmaren.localhost/index.html", true, u"get ur_token"},
      {"JSON but not an object", "https://ulmaren.localhost/index.html", true, u"[1,2]"},
      {"no id", "https://ulmaren.localhost/index.html", true, u"{\"op\":\"get\",\"key\":\"ur_token\"}"},
      {"huge", "https://ulmaren.localhost/index.html", true, huge},
      {"not valid UTF-16", "https://ulmaren.localhost/index.html", true, lone_surrogate},
      {"other origin", "https://evil.example/", true, good},
      {"look-alike origin", "https://ulmaren.localhost.evil.example/", true, good},
      {"plain http", "http://ulmaren.localhost/", true, good},
      {"a frame", "https://ulmaren.localhost/index.html", false, good},
  };
  RecordingStore store;
  {
    CredentialBridge bridge(&store);
    for (const auto& c : cases) {
      const auto payload = accepted_credential_message(c.source, kApp, c.top_level, c.message);
      if (!payload) continue;
      bool replied = false;
      bridge.handle(*payload, [&](std::string) { replied = true; });
      EXPECT_FALSE(replied) << c.name << ": a message without a usable call gets no reply";
    }
  }
  // This has to come before the good message below, which adds a key to the same store.
  EXPECT_TRUE(store.keys().empty());

  // The same path carries a good message from the app's own page.
  const auto payload = accepted_credential_message("https://ulmaren.localhost/index.html", kApp, true, good);
  ASSERT_TRUE(payload.has_value());
  // Both are declared ahead of the bridge so that they outlive it, because the callback refers to
  // them and may run on another thread.
  std::mutex mutex;
  std::string reply;
  {
    CredentialBridge bridge(&store);
    bridge.handle(*payload, [&](std::string text) {
      std::lock_guard lock(mutex);
      reply = std::move(text);
    });
    // Waits at most 5 seconds, 500 rounds of 10 ms, for the key to arrive. The store notes the key
    // before read returns, so the reply may still be on its way when the loop ends; it is looked
    // at only after the bridge's scope has closed.
    for (int i = 0; i < 500 && store.keys().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(store.keys(), std::vector<std::string>{"ur_token"});
  std::lock_guard lock(mutex);
  EXPECT_EQ(reply, R"({"id":1,"ok":true,"value":"value"})");
}

// A foreign origin is denied for either kind of request. For the app's own page only the
// microphone is granted outright, and the rest is left to the platform.
TEST(Permissions, MicrophoneForTheAppNothingForOthers) {
  struct Case {
    PermissionKind kind;
    const char* url;
    PermissionDecision expected;
  } cases[] = {
      {PermissionKind::kMicrophone, "https://ulmaren.localhost/index.html", PermissionDecision::kAllow},
      {PermissionKind::kOther, "https://ulmaren.localhost/index.html", PermissionDecision::kPlatformDefault},
      {PermissionKind::kMicrophone, "https://evil.example/", PermissionDecision::kDeny},
      {PermissionKind::kOther, "https://evil.example/frame.html", PermissionDecision::kDeny},
      {PermissionKind::kMicrophone, "https://ulmaren.localhost.evil.example/", PermissionDecision::kDeny},
      {PermissionKind::kMicrophone, "https://user@ulmaren.localhost/", PermissionDecision::kDeny},
      {PermissionKind::kMicrophone, "", PermissionDecision::kDeny},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_permission(c.kind, c.url, kApp), c.expected) << c.url;
}

TEST(Navigation, OnlyTheAppsOwnPages) {
  EXPECT_TRUE(may_navigate_to("https://ulmaren.localhost/index.html?x#y", kApp));
  EXPECT_FALSE(may_navigate_to("https://example.com/", kApp));
  EXPECT_FALSE(may_navigate_to("http://ulmaren.localhost/index.html", kApp));
  EXPECT_FALSE(may_navigate_to("about:blank", kApp));
  EXPECT_FALSE(may_navigate_to("file:///C:/Windows/win.ini", kApp));
}

// An unresponsive renderer still exists and may recover, so it is waited for instead of being
// reloaded.
TEST(ProcessFailures, OnlyAnExitedRendererReloads) {
  EXPECT_EQ(respond_to_process_failure(ProcessFailure::kRendererUnresponsive), ProcessFailureResponse::kWait);
  EXPECT_EQ(respond_to_process_failure(ProcessFailure::kRendererExited), ProcessFailureResponse::kReload);
  EXPECT_EQ(respond_to_process_failure(ProcessFailure::kBrowserExited), ProcessFailureResponse::kEnd);
  EXPECT_EQ(respond_to_process_failure(ProcessFailure::kOther), ProcessFailureResponse::kWait);
}

TEST(Geometry, ContentAreaAtEachScale) {
  // What AdjustWindowRectExForDpi gives for an overlapped window: frame and
  // title bar around an empty rectangle.
  const Rect frame96{-8, -31, 8, 8};
  const Rect frame144{-11, -45, 11, 11};
  struct Case {
    unsigned dpi;
    Rect frame;
    Size expected;
  } cases[] = {
      {96, frame96, {876, 679}},
      {144, frame144, {1290 + 22, 960 + 56}},
      {120, frame96, {1075 + 16, 800 + 39}},
  };
  for (const auto& c : cases) {
    // Only the content is scaled; the frame is added as given, since it is already measured in
    // pixels for its dpi. At 96 dpi that is 860 + 8 + 8 = 876 by 640 + 31 + 8 = 679. The 120 dpi
    // row reuses the 96 dpi frame to show the split: 860 * 120 / 96 = 1075, plus an unscaled 16.
    const Size size = window_size_for_content({860, 640}, c.dpi, c.frame);
    EXPECT_EQ(size.width, c.expected.width) << c.dpi;
    EXPECT_EQ(size.height, c.expected.height) << c.dpi;
  }
  EXPECT_EQ(scale_for_dpi(640, 96), 640);
  EXPECT_EQ(scale_for_dpi(640, 144), 960);
  EXPECT_EQ(scale_for_dpi(481, 120), 601);  // 601.25 rounds down
  EXPECT_EQ(scale_for_dpi(483, 120), 604);  // 603.75 rounds up
}

// Half the spare room goes before the window, counted from the work area's own corner. In the
// first row (1920 - 876) / 2 = 522 and (1040 - 679) / 2 = 180.5, cut to 180; in the second -1280 +
// 202 = -1078. In the last, centring would put the left edge at -38, so the corner of the work
// area is used and the window runs over at the right and bottom.
TEST(Geometry, CentredInTheWorkArea) {
  struct Case {
    Rect work;
    Size size;
    Rect expected;
  } cases[] = {
      {{0, 0, 1920, 1040}, {876, 679}, {522, 180, 1398, 859}},
      // A second monitor to the left, with a taskbar at its top.
      {{-1280, 40, 0, 1024}, {876, 679}, {-1078, 192, -202, 871}},
      // Larger than the work area: the title bar stays on screen.
      {{0, 0, 800, 600}, {876, 679}, {0, 0, 876, 679}},
  };
  for (const auto& c : cases) {
    const Rect placed = centred_in(c.work, c.size);
    EXPECT_EQ(placed.left, c.expected.left);
    EXPECT_EQ(placed.top, c.expected.top);
    EXPECT_EQ(placed.right, c.expected.right);
    EXPECT_EQ(placed.bottom, c.expected.bottom);
  }
}

}  // namespace
}  // namespace ulmaren::platform
