// Which binding calls the Linux page channel takes: only those of the app
// origin's own top-level document reach the key watch, and a press goes back
// to that document only while it is there. The DevTools pipe is a real pipe
// whose far end the test reads.

#include "platform/linux/page_channel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/credential_relay.hpp"

namespace {

using nlohmann::json;
using namespace ulmaren::platform;
using namespace ulmaren::platform::linux_backend;

constexpr const char* kOrigin = "https://app.localhost";
constexpr const char* kSession = "session-1";
constexpr const char* kTarget = "main-frame";

class CountingWatch : public KeyWatch {
 public:
  int watches = 0;
  bool watched = false;
  void on_press(Press press) override { press_ = std::move(press); }
  bool watch(const PlatformKey&) override {
    ++watches;
    watched = true;
    return true;
  }
  void release() override { watched = false; }
  void set_enabled(bool) override {}
  void press() {
    if (watched) press_();
  }

 private:
  Press press_;
};

class PageChannelTest : public ::testing::Test {
 protected:
  PageChannelTest() {
    int to_browser[2];
    int from_browser[2];
    EXPECT_EQ(::pipe2(to_browser, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_browser, O_CLOEXEC), 0);
    browser_reads_.reset(to_browser[0]);
    browser_writes_.reset(from_browser[1]);
    pipe.emplace(UniqueFd(to_browser[1]), UniqueFd(from_browser[0]));
    auto& page = pages[kSession];
    page.target_id = kTarget;
    page.contexts = {
        {1, {kOrigin, kTarget, true}},                  // the app's top-level document
        {2, {"https://other.example", kTarget, true}},  // another origin in the main frame
        {3, {kOrigin, "child-frame", true}},            // a subframe of the app origin
        {4, {kOrigin, kTarget, false}},                 // an isolated world of the app document
    };
    channel.emplace(*pipe, pages, kOrigin, credentials, watch);
  }

  void call(std::int64_t context, const json& payload) {
    channel->on_binding_called(kSession, pages[kSession],
                               {{"name", "__ulmarenCredentials"},
                                {"executionContextId", context},
                                {"payload", payload.dump()}});
  }

  // The Runtime.evaluate commands written to the browser so far.
  std::vector<json> evaluations() {
    EXPECT_TRUE(pipe->on_writable().ok());
    char buffer[64 * 1024];
    ::fcntl(browser_reads_.get(), F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(browser_reads_.get(), buffer, sizeof buffer)) > 0;) {
      written_.append(buffer, static_cast<std::size_t>(n));
    }
    std::vector<json> out;
    for (std::size_t start = 0, end; (end = written_.find('\0', start)) != std::string::npos;
         start = end + 1) {
      json message = json::parse(written_.substr(start, end - start));
      if (message["method"] == "Runtime.evaluate") out.push_back(message);
    }
    return out;
  }

  UniqueFd browser_reads_;
  UniqueFd browser_writes_;
  std::string written_;
  std::optional<DevToolsPipe> pipe;
  PageSessions pages;
  CredentialRelay credentials{nullptr, [] {}};
  CountingWatch watch;
  std::optional<PageChannel> channel;
};

TEST_F(PageChannelTest, TakesCallsOfTheAppsTopLevelDocumentOnly) {
  const json reg = {{"ptt", "register"}, {"code", "KeyQ"}};
  for (std::int64_t context : {2, 3, 4, 99}) call(context, reg);
  EXPECT_EQ(watch.watches, 0) << "a call from elsewhere reached the key watch";
  EXPECT_TRUE(evaluations().empty());

  call(1, reg);
  EXPECT_EQ(watch.watches, 1);
  watch.press();
  const auto sent = evaluations();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& message : sent) {
    EXPECT_EQ(message["sessionId"], kSession);
    EXPECT_EQ(message["params"]["contextId"], 1);
  }
  EXPECT_EQ(sent[0]["params"]["expression"],
            R"(globalThis.__ulmarenCredentialsReply({"ok":true,"ptt":"registered"}))");
  EXPECT_EQ(sent[1]["params"]["expression"],
            R"(globalThis.__ulmarenCredentialsReply({"ptt":"toggle"}))");
}

TEST_F(PageChannelTest, APressForADocumentThatIsGoneGoesNowhere) {
  call(1, {{"ptt", "register"}, {"code", "KeyQ"}});
  ASSERT_EQ(evaluations().size(), 1u);
  // The context is gone from the page before its end was reported.
  pages[kSession].contexts.erase(1);
  watch.press();
  EXPECT_EQ(evaluations().size(), 1u);
  channel->context_gone(kSession, 1);
  EXPECT_FALSE(watch.watched);
}

}  // namespace
