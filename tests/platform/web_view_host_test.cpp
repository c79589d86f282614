// The Linux web-view host with the real Chromium and the real Secret Service,
// run by CTest under with_session.sh --keyring --display. A small test page,
// served through the host like the real one, drives window.ulmarenCredentials
// and reports what it saw by requesting /report?<json>.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/credential_store.hpp"
#include "platform/linux/child_process.hpp"
#include "platform/web_view_host.hpp"
#include "ulmaren/build_settings.hpp"

namespace {

using nlohmann::json;
using namespace ulmaren::platform;
using ulmaren::make_error;
using ulmaren::Result;

// A listening socket on a loopback address, to tell whether anything connected.
class LoopbackListener {
 public:
  LoopbackListener(int family, int port) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<std::uint16_t>(port));
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *in;
      address = "127.0.0.1";
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<std::uint16_t>(port));
      in6->sin6_addr = in6addr_loopback;
      size = sizeof *in6;
      address = "[::1]";
    }
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), size) == 0 && ::listen(fd_, 16) == 0;
    if (listening_) {
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &size);
      port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                      : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
      address += ":" + std::to_string(port_);
    }
  }
  LoopbackListener(LoopbackListener&& other) noexcept
      : address(std::move(other.address)), fd_(std::exchange(other.fd_, -1)), port_(other.port_),
        listening_(other.listening_) {}
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool listening() const { return listening_; }
  int port() const { return port_; }
  // A connection made and closed again still waits to be accepted.
  bool was_contacted() const {
    const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return false;
    ::close(accepted);
    return true;
  }

  std::string address;

 private:
  int fd_ = -1;
  int port_ = 0;
  bool listening_ = false;
};

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A JavaScript string literal that is also safe inside a <script> element.
std::string js_literal(const std::string& text) {
  std::string literal = json(text).dump();
  for (auto at = literal.find("</"); at != std::string::npos; at = literal.find("</", at)) literal.replace(at, 2, "<\\/");
  return literal;
}

std::string random_suffix() {
  static std::mt19937_64 random{std::random_device{}()};
  return std::to_string(random() % 1000000000);
}

// Page script: every check runs in the page, each outcome goes into one report.
constexpr std::string_view kPageScript = R"js(
const settle = (p) => p.then((v) => ({ ok: true, v: v === undefined ? 'undefined' : v }),
                             (e) => ({ ok: false, e: String(e && e.message) }));
const waitFor = async (test) => { for (let i = 0; i < 100 && !test(); i++) await new Promise((r) => setTimeout(r, 50)); };
(async () => {
  const r = {};
  const c = window.ulmarenCredentials;
  r.type = typeof c;
  r.frozen = Object.isFrozen(c);
  r.electron = { operations: Object.keys(window.electron || {}).sort(), frozen: Object.isFrozen(window.electron),
                 types: Object.values(window.electron || {}).map((f) => typeof f) };
  r.bindingVisible = Object.getOwnPropertyNames(globalThis).filter((n) => n.startsWith('__ulmarenCredentials') && n !== '__ulmarenCredentialsReply');
  r.absent = await settle(c.get(KEY));
  r.set = await settle(c.set(KEY, VALUE));
  r.read = await settle(c.get(KEY));
  r.overwrite = await settle(c.set(KEY, 'second'));
  r.read2 = await settle(c.get(KEY));
  r.remove = await settle(c.remove(KEY));
  r.afterRemove = await settle(c.get(KEY));
  r.removeAbsent = await settle(c.remove(KEY));
  r.badKey = await settle(c.get('token'));
  r.badValue = await settle(c.set(KEY, 42));
  r.unavailable = await settle(c.get('ur_unavailable'));
  r.parallel = await Promise.all([c.set(KEY2, 'a'), c.get(KEY2), c.set(KEY2, 'b'), c.get(KEY2)].map(settle));

  r.frames = await new Promise((resolve) => {
    const seen = [];
    window.addEventListener('message', (e) => { seen.push(e.data); if (seen.length === 3) resolve(seen); });
    const probe = '<script>parent.postMessage({ cred: typeof window.ulmarenCredentials, ptt: typeof window.electron, binding: typeof window.__ulmarenCredentials }, "*")<\/script>';
    const same = document.createElement('iframe');
    same.srcdoc = probe;
    const sandboxed = document.createElement('iframe');
    sandboxed.sandbox = 'allow-scripts';
    sandboxed.srcdoc = probe;
    // A frame loaded from the app origin itself, as a document of its own.
    const loaded = document.createElement('iframe');
    loaded.src = '/frame.html?' + encodeURIComponent(probe);
    document.body.append(same, sandboxed, loaded);
  });

  const transfer = new DataTransfer();
  transfer.items.add(new File(['dropped'], 'dropped.txt', { type: 'text/plain' }));
  let pageSawDrop = false;
  document.addEventListener('drop', () => { pageSawDrop = true; });
  const drop = new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true });
  document.body.dispatchEvent(drop);
  r.drop = { pageSaw: pageSawDrop, prevented: drop.defaultPrevented };
  let pageSawTextDrop = false;
  const text = new DataTransfer();
  text.setData('text/plain', 'inside the page');
  document.addEventListener('drop', () => { pageSawTextDrop = true; });
  document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: text, bubbles: true, cancelable: true }));
  r.textDropReachesPage = pageSawTextDrop;

  r.missing = await fetch('/missing').then(() => 'answered', () => 'failed');
  const custom = await fetch('/custom');
  r.custom = { status: custom.status, header: custom.headers.get('x-ulmaren-test'), body: await custom.text() };

  const state = (name) => navigator.permissions.query({ name }).then((s) => s.state, (e) => 'error: ' + e.message);
  r.permissions = { microphone: await state('microphone'), camera: await state('camera') };
  const keys = {
    'F5': { key: 'F5' }, 'ctrl+r': { key: 'r', ctrlKey: true }, 'ctrl+shift+R': { key: 'R', ctrlKey: true, shiftKey: true },
    'alt+ArrowLeft': { key: 'ArrowLeft', altKey: true }, 'BrowserBack': { key: 'BrowserBack' }, 'ctrl+p': { key: 'p', ctrlKey: true },
    'ctrl+n': { key: 'n', ctrlKey: true }, 'ctrl+c': { key: 'c', ctrlKey: true }, 'ctrl+v': { key: 'v', ctrlKey: true },
    'a': { key: 'a' }, 'ArrowLeft': { key: 'ArrowLeft' },
  };
  r.keysTaken = Object.fromEntries(Object.entries(keys).map(([name, init]) => {
    const event = new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true });
    document.body.dispatchEvent(event);
    return [name, event.defaultPrevented];
  }));
  const menu = (target) => {
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    target.dispatchEvent(event);
    return event.defaultPrevented;
  };
  const field = document.createElement('input');
  document.body.append(field);
  r.browserMenu = { page: menu(document.body), textField: menu(field) };
  await waitFor(() => history.length === 1);
  r.historyLength = history.length;

  await waitFor(() => innerWidth === WIDTH && innerHeight === HEIGHT);
  r.size = [innerWidth, innerHeight];
  r.secureContext = isSecureContext;
  r.title = document.title;
  await fetch('/report?' + encodeURIComponent(JSON.stringify(r)));
})().catch((e) => fetch('/report?' + encodeURIComponent(JSON.stringify({ error: String(e && e.stack) }))));
)js";

// The real keyring, except one key that behaves like a store that is down.
class KeyringWithOneBrokenKey : public CredentialStore {
 public:
  explicit KeyringWithOneBrokenKey(const std::filesystem::path& profile) : real_(create_credential_store(profile)) {}
  Result<std::optional<std::string>> read(std::string_view key) override {
    if (key == "ur_unavailable") return make_error("the store is down");
    return real_->read(key);
  }
  Result<void> write(std::string_view key, std::string_view value) override { return real_->write(key, value); }
  Result<void> remove(std::string_view key) override { return real_->remove(key); }
  CredentialStore& real() { return *real_; }

 private:
  std::unique_ptr<CredentialStore> real_;
};

// The command line of the process at /proc/PID; empty for one that ended
// while it was read, as the browser's helpers do as it goes.
std::string command_line_of(const std::filesystem::path& process) {
  try {
    std::ifstream in(process / "cmdline", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::exception&) {
    return {};
  }
}

bool chromium_runs_with_profile(const std::filesystem::path& profile) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string cmdline = command_line_of(entry.path());
    if (cmdline.find("--user-data-dir=" + profile.string()) != std::string::npos) return true;
  }
  return false;
}

TEST(ChromiumHost, ServesThePageAndCarriesCredentialCallsToTheKeyring) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through with_session.sh --keyring --display";
  const std::filesystem::path profile = std::filesystem::path(std::getenv("HOME")) / "webview-test";
  const std::string key = "ur_host_test_" + random_suffix();
  const std::string key2 = "ur_host_test_" + random_suffix();
  const std::string value = "Привет 🎙️ \"quoted\" \\ </script>";
  constexpr int kWidth = 700;
  constexpr int kHeight = 500;

  std::string page = "<!doctype html><meta charset=utf-8><title>Host test</title><body><script>";
  page += "const KEY = " + js_literal(key) + ", KEY2 = " + js_literal(key2) + ", VALUE = " + js_literal(value) +
          ", WIDTH = " + std::to_string(kWidth) + ", HEIGHT = " + std::to_string(kHeight) +
          ";\n";
  page += kPageScript;
  page += "</script></body>";

  // The app origin names a port that something listens on, as a user's
  // machine may have on 443; whatever slipped past interception would reach it.
  std::vector<LoopbackListener> loopback;
  loopback.emplace_back(AF_INET, 0);
  ASSERT_TRUE(loopback.front().listening());
  const std::string origin = "https://host-test.localhost:" + std::to_string(loopback.front().port());
  if (LoopbackListener v6(AF_INET6, loopback.front().port()); v6.listening()) loopback.push_back(std::move(v6));

  KeyringWithOneBrokenKey store(profile);
  std::optional<json> report;
  std::vector<std::string> requested;
  WebViewHost* host_ptr = nullptr;

  WebViewOptions options;
  options.app_origin = origin;
  options.start_url = options.app_origin + "/index.html";
  options.window = {"Host test", kWidth, kHeight, 400, 300};
  options.profile_dir = profile;
  options.credentials = &store;
  options.serve = [&](std::string_view url) -> std::optional<PageResponse> {
    const std::string path(url.substr(origin.size()));
    requested.push_back(path);
    if (path == "/index.html") return PageResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, page};
    if (path == "/custom") return PageResponse{201, {{"Content-Type", "text/plain"}, {"X-Ulmaren-Test", "yes"}}, "body"};
    if (path.rfind("/frame.html?", 0) == 0) {
      return PageResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, percent_decode(path.substr(12))};
    }
    if (path.rfind("/report?", 0) == 0) {
      report = json::parse(percent_decode(path.substr(8)), nullptr, false);
      host_ptr->close();
      return PageResponse{204, {}, {}};
    }
    return std::nullopt;
  };

  auto host = create_web_view_host(std::move(options));
  host_ptr = host.get();
  auto opened = host->open();
  ASSERT_TRUE(opened.ok()) << opened.error().message;

  // A page that never reports must fail the test, not hang it.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 900 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished) host_ptr->close();
  });
  auto ran = host->run();
  finished = true;
  watchdog.join();
  EXPECT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_FALSE(chromium_runs_with_profile(profile)) << "the browser outlived the window";

  std::string requested_list;
  for (const auto& path : requested) requested_list += " " + path;
  ASSERT_TRUE(report.has_value()) << "the page never reported; requested:" << requested_list;
  ASSERT_TRUE(report->is_object()) << "unreadable report";
  const json& r = *report;
  SCOPED_TRACE(r.dump(2));

  EXPECT_EQ(r["type"], "object");
  EXPECT_EQ(r["frozen"], true);
  EXPECT_EQ(r["bindingVisible"], json::array());
  EXPECT_EQ(r["electron"],
            json({{"operations", {"onPTTRegResult", "onPTTToggle", "pttRegister", "pttSetEnabled", "pttUnregister"}},
                  {"frozen", true},
                  {"types", {"function", "function", "function", "function", "function"}}}));

  EXPECT_EQ(r["absent"], json({{"ok", true}, {"v", nullptr}}));
  EXPECT_EQ(r["set"], json({{"ok", true}, {"v", "undefined"}}));
  EXPECT_EQ(r["read"], json({{"ok", true}, {"v", value}}));
  EXPECT_EQ(r["overwrite"]["ok"], true);
  EXPECT_EQ(r["read2"], json({{"ok", true}, {"v", "second"}}));
  EXPECT_EQ(r["remove"], json({{"ok", true}, {"v", "undefined"}}));
  EXPECT_EQ(r["afterRemove"], json({{"ok", true}, {"v", nullptr}}));
  EXPECT_EQ(r["removeAbsent"], json({{"ok", true}, {"v", "undefined"}}));
  EXPECT_EQ(r["badKey"]["ok"], false);
  EXPECT_EQ(r["badValue"]["ok"], false);
  EXPECT_EQ(r["unavailable"], json({{"ok", false}, {"e", "the store is down"}}));
  // Calls complete in the order the page made them.
  EXPECT_EQ(r["parallel"], json::parse(R"([{"ok":true,"v":"undefined"},{"ok":true,"v":"a"},
                                          {"ok":true,"v":"undefined"},{"ok":true,"v":"b"}])"));

  // What the page stored is in the keyring, as any Secret Service client sees it.
  auto stored = store.real().read(key2);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(stored.value(), "b");
  EXPECT_FALSE(store.real().read(key).value().has_value());
  EXPECT_TRUE(store.real().remove(key2).ok());

  // No frame, same-origin, sandboxed or loaded from the app origin, can reach the store or the key.
  for (const auto& frame : r["frames"]) {
    EXPECT_EQ(frame["cred"], "undefined");
    EXPECT_EQ(frame["ptt"], "undefined");
    EXPECT_EQ(frame["binding"], "undefined");
  }
  EXPECT_EQ(r["frames"].size(), 3u);

  EXPECT_EQ(r["drop"], json({{"pageSaw", false}, {"prevented", true}}));
  EXPECT_EQ(r["textDropReachesPage"], true);

  EXPECT_EQ(r["missing"], "failed");
  EXPECT_EQ(r["custom"], json({{"status", 201}, {"header", "yes"}, {"body", "body"}}));
  EXPECT_EQ(r["size"], json({kWidth, kHeight}));
  // Granted without a bubble: the microphone, and nothing the page did not need.
  EXPECT_EQ(r["permissions"], json({{"microphone", "granted"}, {"camera", "prompt"}}));
  // The browser's navigation keys and menu are the window's no more; typing and editing keys are the page's.
  EXPECT_EQ(r["keysTaken"], json({{"F5", true}, {"ctrl+r", true}, {"ctrl+shift+R", true}, {"alt+ArrowLeft", true},
                                  {"BrowserBack", true}, {"ctrl+p", true}, {"ctrl+n", true}, {"ctrl+c", false},
                                  {"ctrl+v", false}, {"a", false}, {"ArrowLeft", false}}));
  EXPECT_EQ(r["browserMenu"], json({{"page", true}, {"textField", false}}));
  // Nothing before the start page is a step back.
  EXPECT_EQ(r["historyLength"], 1);
  // Nothing of the app origin went to the loopback port its name resolves to.
  for (const auto& listener : loopback) EXPECT_FALSE(listener.was_contacted()) << listener.address;
  EXPECT_EQ(r["secureContext"], true);
  EXPECT_EQ(r["title"], "Host test");
  EXPECT_EQ(requested.front(), "/index.html");
}

}  // namespace

namespace {

// Opens a window on `origin` whose pages `page_at` answers by path, runs it
// until the page reports what it saw (a request of /report?<json>, which
// closes the window) or 90 s pass, and gives back the report.
std::optional<json> run_until_reported(
    const std::string& origin, const std::string& title, const std::filesystem::path& profile,
    const std::function<std::optional<PageResponse>(const std::string& path)>& page_at) {
  KeyringWithOneBrokenKey store(profile);
  std::optional<json> report;
  WebViewHost* host_ptr = nullptr;

  WebViewOptions options;
  options.app_origin = origin;
  options.start_url = origin + "/index.html";
  options.window = {title, 700, 500, 400, 300};
  options.profile_dir = profile;
  options.credentials = &store;
  options.serve = [&](std::string_view url) -> std::optional<PageResponse> {
    const std::string path(url.substr(origin.size()));
    if (path.rfind("/report?", 0) == 0) {
      report = json::parse(percent_decode(path.substr(8)), nullptr, false);
      host_ptr->close();
      return PageResponse{204, {}, {}};
    }
    return page_at(path);
  };

  auto host = create_web_view_host(std::move(options));
  host_ptr = host.get();
  if (auto opened = host->open(); !opened) {
    ADD_FAILURE() << opened.error().message;
    return std::nullopt;
  }
  // A page that never reports must fail the test, not hang it.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 900 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished) host_ptr->close();
  });
  auto ran = host->run();
  finished = true;
  watchdog.join();
  EXPECT_TRUE(ran.ok()) << ran.error().message;
  return report;
}

}  // namespace

// The app is one page: whatever came before a page of the app origin loaded
// in the main window (an error page of the window's first request, should it
// have failed and committed first; here a page of the app itself) is no step
// back.
TEST(ChromiumHost, LeavesNoStepBackOnceAnAppPageHasLoaded) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through with_session.sh --keyring --display";
  const auto html = [](std::string body) {
    return PageResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, "<!doctype html><body>" + body};
  };
  const auto report = run_until_reported(
      "https://history-test.localhost", "History test",
      std::filesystem::path(std::getenv("HOME")) / "webview-history-test",
      [&](const std::string& path) -> std::optional<PageResponse> {
        if (path == "/index.html") {
          return html(
              "<script>addEventListener('load', () => setTimeout(() => { location.href = '/next.html'; }))</script>");
        }
        if (path == "/next.html") {
          return html(R"(<script>(async () => {
            const before = history.length;
            for (let i = 0; i < 100 && history.length !== 1; i++) await new Promise((r) => setTimeout(r, 50));
            await fetch('/report?' + encodeURIComponent(JSON.stringify({ before, after: history.length })));
          })()</script>)");
        }
        return std::nullopt;
      });
  ASSERT_TRUE(report.has_value()) << "the page never reported";
  // The second page really was a second entry, and the host took the first away.
  EXPECT_EQ(*report, json({{"before", 2}, {"after", 1}}));
}

// Chromium opens the window on the start page before it reads the DevTools
// pipe, so that first request is made before interception can be on. Here the
// pipe reaches Chromium two seconds late, long after that request went out,
// and the app origin names a port something listens on, as a user's machine
// may have on 443: the request must have gone nowhere but the shell's own
// sink, and the page must still come through the host as the only entry.
TEST(ChromiumHost, KeepsTheFirstRequestOffLoopbackWhenThePipeIsReadLate) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through with_session.sh --keyring --display";
  const std::filesystem::path home(std::getenv("HOME"));
  const std::filesystem::path wrapper = home / "chromium-reading-the-pipe-late";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/bash\nexec " << ulmaren::settings::kChromium
           << " \"$@\" 3< <(sleep 2; exec cat <&3)\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  ASSERT_EQ(::setenv("ULMAREN_CHROMIUM", wrapper.c_str(), 1), 0);

  std::vector<LoopbackListener> loopback;
  loopback.emplace_back(AF_INET, 0);
  ASSERT_TRUE(loopback.front().listening());
  const std::string origin =
      "https://late-pipe-test.localhost:" + std::to_string(loopback.front().port());
  if (LoopbackListener v6(AF_INET6, loopback.front().port()); v6.listening())
    loopback.push_back(std::move(v6));

  const auto report = run_until_reported(
      origin, "Late pipe test", home / "webview-late-pipe-test",
      [](const std::string& path) -> std::optional<PageResponse> {
        if (path != "/index.html") return std::nullopt;
        return PageResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, R"(<!doctype html><body><script>
          addEventListener('load', () => fetch('/report?' + encodeURIComponent(JSON.stringify({
            history: history.length, bridge: typeof window.ulmarenCredentials }))));
        </script>)"};
      });
  ::unsetenv("ULMAREN_CHROMIUM");
  ASSERT_TRUE(report.has_value()) << "the page never reported";
  EXPECT_EQ(*report, json({{"history", 1}, {"bridge", "object"}}));
  for (const auto& listener : loopback) EXPECT_FALSE(listener.was_contacted()) << listener.address;
}

// On a cold start the renderer that takes a page's binding and bootstrap
// script is still being launched while the start page's request already waits
// in the shell. Here a relay on the pipe holds Chromium's replies to those two
// commands back 1.5 s, the case's own half a second longer, so that a host
// waiting for either one alone shows: the page must be answered only after
// both, and load with the bridge in place.
class ChromiumHostWithASlowRenderer : public testing::TestWithParam<std::string> {};

TEST_P(ChromiumHostWithASlowRenderer, AnswersTheStartPageOnlyOnceTheRendererHasTakenItsSetUp) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through with_session.sh --keyring --display";
  const std::filesystem::path home(std::getenv("HOME"));
  const std::string released_last = GetParam();
  const std::filesystem::path relay_log = home / ("slow-setup-relay-" + released_last + ".log");
  const std::string chromium(ulmaren::settings::kChromium);
  const std::string relay = ULMAREN_TEST_PLATFORM_DIR "/slow-renderer-setup-relay.js";
  ASSERT_EQ(::setenv("ULMAREN_CHROMIUM", relay.c_str(), 1), 0);
  ASSERT_EQ(::setenv("ULMAREN_RELAY_CHROMIUM", chromium.c_str(), 1), 0);
  ASSERT_EQ(::setenv("ULMAREN_RELAY_LOG", relay_log.c_str(), 1), 0);
  ASSERT_EQ(::setenv("ULMAREN_RELAY_RELEASED_LAST", released_last.c_str(), 1), 0);

  const auto report = run_until_reported(
      "https://slow-setup-test.localhost", "Slow set-up test",
      home / ("webview-slow-setup-test-" + released_last),
      [](const std::string& path) -> std::optional<PageResponse> {
        if (path != "/index.html") return std::nullopt;
        return PageResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, R"(<!doctype html>
          <body><script>
          fetch('/report?' + encodeURIComponent(JSON.stringify({ bridge: typeof window.ulmarenCredentials })));
          </script>)"};
      });
  for (const char* name : {"ULMAREN_CHROMIUM", "ULMAREN_RELAY_CHROMIUM", "ULMAREN_RELAY_LOG",
                           "ULMAREN_RELAY_RELEASED_LAST"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(report.has_value()) << "the page never reported";
  EXPECT_EQ(*report, json({{"bridge", "object"}}));

  std::vector<json> entries;
  std::ifstream in(relay_log);
  for (std::string line; std::getline(in, line);) entries.push_back(json::parse(line));
  std::string log_text;
  for (const auto& entry : entries) log_text += "\n" + entry.dump();
  SCOPED_TRACE("relay log:" + log_text);

  const auto first_fulfilled = std::find_if(entries.begin(), entries.end(), [](const json& entry) {
    return entry.contains("fulfilled");
  });
  ASSERT_NE(first_fulfilled, entries.end()) << "the shell fulfilled no request";
  // The request was waiting in the shell while the replies were held, so the
  // shell had to wait for them.
  const auto paused = std::find_if(entries.begin(), entries.end(), [&](const json& entry) {
    return entry.value("paused", std::string()) == (*first_fulfilled)["fulfilled"];
  });
  const auto first_released = std::find_if(
      entries.begin(), entries.end(), [](const json& entry) { return entry.contains("released"); });
  EXPECT_LT(paused, first_released) << "the request was not paused while the replies were held";
  std::set<std::string> released_before;
  for (auto entry = entries.begin(); entry != first_fulfilled; ++entry) {
    if (entry->contains("released") && (*entry)["sessionId"] == (*first_fulfilled)["sessionId"]) {
      released_before.insert((*entry)["released"].get<std::string>());
    }
  }
  EXPECT_EQ(released_before,
            (std::set<std::string>{"Page.addScriptToEvaluateOnNewDocument", "Runtime.addBinding"}))
      << "the start page was answered before the renderer had taken the binding and the script";
}

INSTANTIATE_TEST_SUITE_P(EitherReplyLast, ChromiumHostWithASlowRenderer,
                         testing::Values("Runtime.addBinding",
                                         "Page.addScriptToEvaluateOnNewDocument"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param == "Runtime.addBinding" ? "BindingLast" : "ScriptLast";
                         });

namespace {

int open_descriptors() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

// Types one key through XTEST, as another program's keyboard would.
void press_key(const std::string& name) {
  ulmaren::platform::linux_backend::ChildProcess::Spec spec;
  spec.program = "/usr/bin/xdotool";
  spec.args = {"key", name};
  spec.quiet = true;
  auto xdotool = ulmaren::platform::linux_backend::ChildProcess::start(spec);
  ASSERT_TRUE(xdotool.ok()) << xdotool.error().message;
  const auto status = xdotool->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(status && status->success()) << "xdotool failed";
}

// The test page asks for /press?<key> and the host, which answers on its
// event loop, types the key; the page then awaits the toggles it expects.
// Presses that must not toggle are followed by one that must, so a stray
// toggle shows in the count. The page
// reloads once, half-way, keeping its step in session storage.
constexpr std::string_view kPushToTalkPage = R"js(
const bridge = window.electron;
const results = [];
let toggles = 0;
bridge.onPTTToggle(() => { toggles += 1; });
bridge.onPTTRegResult((ok) => { results.push(ok); });
const until = async (test) => {
  for (let i = 0; i < 200 && !test(); i++) await new Promise((r) => setTimeout(r, 25));
  return test();
};
const register = async (code) => {
  const before = results.length;
  bridge.pttRegister(code);
  await until(() => results.length > before);
  return results[before];
};
const press = (key) => fetch('/press?' + key);
// A stray toggle of an earlier press would arrive before this press's own,
// so a short quiet spell after the expected count lets it show.
const pressed = async (key, expected) => {
  await press(key);
  await until(() => toggles >= expected);
  await new Promise((r) => setTimeout(r, 150));
  return toggles;
};
const report = (r) => fetch('/report?' + encodeURIComponent(JSON.stringify(r)));
(async () => {
  if (sessionStorage.getItem('step') === 'reloaded') {
    const r = JSON.parse(sessionStorage.getItem('report'));
    // The old document's key is gone with it: q reaches no one, and the
    // watch's X connection is closed.
    await press('q');
    await fetch('/descriptors');
    r.afterReload = { registered: await register('KeyW'), toggles: await pressed('w', 1) };
    await report(r);
    return;
  }
  const r = {};
  r.bad = [];
  const codes = [42, null, undefined, '', 'capslock', 'NoSuchKey', 'CapsLock'.padEnd(10240, 'x'), 'KeyQ'.repeat(1 << 18),
                 { code: 'KeyQ' }];
  for (const code of codes) {
    r.bad.push(await register(code));
  }
  r.registered = await register('KeyQ');
  bridge.pttSetEnabled(true);
  r.first = await pressed('q', 1);
  r.second = await pressed('q', 2);
  bridge.pttSetEnabled(false);
  await press('q');
  bridge.pttSetEnabled(true);
  r.disabled = await pressed('q', 3);
  r.replaced = await register('KeyW');
  await press('q');
  r.replacing = await pressed('w', 4);
  bridge.pttUnregister();
  await press('w');
  r.unregistered = { registered: await register('KeyE'), toggles: await pressed('e', 5) };
  r.unknownAfterKey = await register('NoSuchKey');
  await press('e');
  await register('KeyQ');
  await fetch('/descriptors');
  for (let i = 0; i < 1000; i++) { bridge.pttRegister(i % 2 ? 'KeyQ' : 'KeyW'); bridge.pttUnregister(); }
  r.cycles = await register('KeyQ');
  await fetch('/descriptors');
  r.afterCycles = await pressed('q', 6);
  r.results = results.length;
  sessionStorage.setItem('report', JSON.stringify(r));
  sessionStorage.setItem('step', 'reloaded');
  location.reload();
})().catch((e) => report({ error: String(e && e.stack) }));
)js";

}  // namespace

TEST(ChromiumHost, CarriesPushToTalkPressesToThePageThatRegistered) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through with_session.sh --keyring --display";
  std::vector<int> descriptors;
  const auto report = run_until_reported(
      "https://ptt-test.localhost", "Push-to-talk test",
      std::filesystem::path(std::getenv("HOME")) / "webview-ptt-test",
      [&](const std::string& path) -> std::optional<PageResponse> {
        if (path == "/index.html") {
          return PageResponse{200,
                              {{"Content-Type", "text/html; charset=utf-8"}},
                              "<!doctype html><body><script>" + std::string(kPushToTalkPage) + "</script>"};
        }
        if (path.rfind("/press?", 0) == 0) {
          press_key(path.substr(7));
          return PageResponse{204, {}, {}};
        }
        if (path == "/descriptors") {
          descriptors.push_back(open_descriptors());
          return PageResponse{204, {}, {}};
        }
        return std::nullopt;
      });
  ASSERT_TRUE(report.has_value()) << "the page never reported";
  const json& r = *report;
  SCOPED_TRACE(r.dump(2));
  EXPECT_EQ(r["bad"], json({false, false, false, false, false, false, false, false, false}));
  EXPECT_EQ(r["registered"], true);
  EXPECT_EQ(r["first"], 1);
  EXPECT_EQ(r["second"], 2);
  // A press while disabled, then one enabled: one toggle.
  EXPECT_EQ(r["disabled"], 3);
  // The replaced key's press, then the new key's: one toggle.
  EXPECT_EQ(r["replaced"], true);
  EXPECT_EQ(r["replacing"], 4);
  // The unregistered key's press, then another key's: one toggle.
  EXPECT_EQ(r["unregistered"], json({{"registered", true}, {"toggles", 5}}));
  // An unknown code leaves the key it replaces unwatched.
  EXPECT_EQ(r["unknownAfterKey"], false);
  EXPECT_EQ(r["cycles"], true);
  EXPECT_EQ(r["afterCycles"], 6);
  EXPECT_EQ(r["results"], 9 + 1 + 1 + 1 + 1 + 1 + 1000 + 1);
  ASSERT_EQ(descriptors.size(), 3u);
  EXPECT_EQ(descriptors[0], descriptors[1]) << "the registrations left descriptors behind";
  EXPECT_EQ(descriptors[2], descriptors[1] - 1) << "the key outlived the document that registered it";
  EXPECT_EQ(r["afterReload"], json({{"registered", true}, {"toggles", 1}}));
}

// An origin whose text merely begins with the app origin's is another origin:
// its requests are not the app's to answer, and reach their own host (here a
// loopback listener, as *.localhost resolves there), never the app's files.
TEST(ChromiumHost, LeavesAnOriginThatOnlyBeginsLikeTheAppOriginAlone) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through with_session.sh --keyring --display";
  LoopbackListener elsewhere(AF_INET, 0);
  ASSERT_TRUE(elsewhere.listening());
  const std::string origin = "https://lookalike-test.localhost";
  const std::string lookalike = origin + ".localhost:" + std::to_string(elsewhere.port());
  std::vector<std::string> asked;
  const auto report = run_until_reported(
      origin, "Lookalike test", std::filesystem::path(std::getenv("HOME")) / "webview-lookalike-test",
      [&](const std::string& path) -> std::optional<PageResponse> {
        asked.push_back(path);
        if (path != "/index.html") return std::nullopt;
        return PageResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, "<!doctype html><body><script>(async () => {"
          "const stop = new AbortController(); setTimeout(() => stop.abort(), 2000);"
          "const got = await fetch(" + js_literal(lookalike + "/index.html") + ", { signal: stop.signal })"
          ".then((r) => r.text(), (e) => 'failed: ' + e.name);"
          "await fetch('/report?' + encodeURIComponent(JSON.stringify({ got })));"
          "})()</script>"};
      });
  ASSERT_TRUE(report.has_value()) << "the page never reported";
  EXPECT_EQ(*report, json({{"got", "failed: AbortError"}})) << "the lookalike origin was answered";
  // What the host is asked for, with the app origin cut off its front: a
  // path of the app's, or what another origin leaves after that text.
  for (const auto& path : asked) EXPECT_EQ(path.rfind('/', 0), 0u) << "asked for another origin's " << path;
  EXPECT_TRUE(elsewhere.was_contacted()) << "the request went somewhere other than its own host";
}

namespace {

// The browser process of the window on `profile` (not one of its helpers,
// which carry a --type), or 0.
pid_t browser_pid(const std::filesystem::path& profile) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string cmdline = command_line_of(entry.path());
    if (cmdline.find("--user-data-dir=" + profile.string()) != std::string::npos &&
        cmdline.find("--type=") == std::string::npos) {
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
  }
  return 0;
}

// Variables of the test's own environment, unset again however the test ends.
class ScopedVariables {
 public:
  explicit ScopedVariables(std::vector<std::pair<std::string, std::string>> variables) {
    for (const auto& [name, value] : variables) {
      ::setenv(name.c_str(), value.c_str(), 1);
      names_.push_back(name);
    }
  }
  ~ScopedVariables() {
    for (const auto& name : names_) ::unsetenv(name.c_str());
  }
  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }

 private:
  std::vector<std::string> names_;
};

// An opened window on a page of nothing, for the ways it can end; runs until
// it ends or 90 s pass.
class EndingWindow {
 public:
  explicit EndingWindow(const std::filesystem::path& profile, std::string body = {}) : profile_(profile) {
    WebViewOptions options;
    options.app_origin = "https://ending-test.localhost";
    options.start_url = options.app_origin + "/index.html";
    options.window = {"Ending test", 700, 500, 400, 300, {}};
    options.profile_dir = profile;
    options.serve = [body = std::move(body)](std::string_view url) -> std::optional<PageResponse> {
      const bool start_page = url.ends_with("/index.html");
      return PageResponse{200, {{"Content-Type", "text/html; charset=utf-8"}},
                          "<!doctype html><body>" + (start_page ? body : std::string())};
    };
    host_ = create_web_view_host(std::move(options));
  }

  Result<void> open() { return host_->open(); }
  WebViewHost& host() { return *host_; }

  Result<void> run() {
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 900 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!finished) host_->close();
    });
    auto ran = host_->run();
    finished = true;
    watchdog.join();
    return ran;
  }

 private:
  std::filesystem::path profile_;
  std::unique_ptr<WebViewHost> host_;
};

}  // namespace

// A browser that goes away without being asked (a crash, the system ending it)
// ends the window with an error, never as a close the member made.
TEST(ChromiumHost, ABrowserEndingUnaskedIsAFailure) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through with_session.sh --keyring --display";
  const auto profile = std::filesystem::path(std::getenv("HOME")) / "webview-crash-test";
  EndingWindow window(profile);
  auto opened = window.open();
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const pid_t browser = browser_pid(profile);
  ASSERT_GT(browser, 0) << "no browser process runs on " << profile;
  ASSERT_EQ(::kill(browser, SIGKILL), 0);
  auto ran = window.run();
  ASSERT_FALSE(ran.ok()) << "a killed browser was taken for a closed window";
  EXPECT_NE(ran.error().message.find("ended unexpectedly"), std::string::npos) << ran.error().message;
}

// Ending the program as a session or a terminal does (SIGTERM at log-out,
// SIGHUP as its terminal goes, Ctrl+C) closes the window as the member would:
// no error, and no browser left on the profile.
TEST(ChromiumHost, AnEndingSignalClosesTheWindow) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through with_session.sh --keyring --display";
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    const auto profile =
        std::filesystem::path(std::getenv("HOME")) / ("webview-signal-test-" + std::to_string(signal));
    EndingWindow window(profile);
    auto opened = window.open();
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    ASSERT_EQ(::kill(::getpid(), signal), 0);
    auto ran = window.run();
    EXPECT_TRUE(ran.ok()) << ran.error().message;
    EXPECT_FALSE(chromium_runs_with_profile(profile)) << "the browser outlived the window";
  }
}

// A second start is told the window came to the front only while it stays:
// once it is closing, the second start must wait for the profile instead of
// ending on a window about to go.
TEST(ChromiumHost, AWindowThatIsClosingIsNotBroughtToTheFront) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through with_session.sh --keyring --display";
  const auto profile = std::filesystem::path(std::getenv("HOME")) / "webview-closing-test";
  EndingWindow window(profile);
  auto opened = window.open();
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_TRUE(window.host().bring_to_front());
  window.host().close();
  EXPECT_FALSE(window.host().bring_to_front());
  auto ran = window.run();
  EXPECT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_FALSE(chromium_runs_with_profile(profile)) << "the browser outlived the window";
}

// A browser that hangs (here stopped outright) when the window is to close is
// ended by the shell after a grace period, so the program never outlives its
// window; the test ends it only if the shell does not within a minute.
TEST(ChromiumHost, ABrowserThatHangsOnCloseIsEnded) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through with_session.sh --keyring --display";
  const auto profile = std::filesystem::path(std::getenv("HOME")) / "webview-hang-test";
  EndingWindow window(profile);
  auto opened = window.open();
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const pid_t browser = browser_pid(profile);
  ASSERT_GT(browser, 0) << "no browser process runs on " << profile;
  ASSERT_EQ(::kill(browser, SIGSTOP), 0);
  window.host().close();

  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  bool rescued = false;
  std::thread rescue([&] {
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) {
      rescued = true;
      ::kill(browser, SIGKILL);
    }
  });
  auto ran = window.run();
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  ended.notify_all();
  rescue.join();
  EXPECT_FALSE(rescued) << "the shell waited on the hung browser for good";
  EXPECT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_NE(::kill(browser, 0), 0) << "the hung browser still runs";
  // Its helpers go once they see the browser gone, which takes them a moment.
  for (int i = 0; i < 300 && chromium_runs_with_profile(profile); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(chromium_runs_with_profile(profile)) << "the browser's helpers outlived the window";
}

// A browser that refuses a step of the page's set-up (one too old or too new
// for it) fails the start at once, naming the step, rather than leaving a
// window that never shows the page; the browser goes with it.
TEST(ChromiumHost, ABrowserRefusingASetUpStepFailsTheStartAndSaysWhich) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through with_session.sh --keyring --display";
  ScopedVariables relay({{"ULMAREN_CHROMIUM", ULMAREN_TEST_PLATFORM_DIR "/refusing-relay.js"},
                         {"ULMAREN_RELAY_CHROMIUM", std::string(ulmaren::settings::kChromium)}});
  for (const char* step : {"Target.setAutoAttach", "Fetch.enable", "Runtime.addBinding",
                           "Page.addScriptToEvaluateOnNewDocument"}) {
    SCOPED_TRACE(step);
    relay.set("ULMAREN_RELAY_REFUSED", step);
    const auto profile = std::filesystem::path(std::getenv("HOME")) / (std::string("webview-refused-") + step);
    {
      EndingWindow window(profile);
      auto opened = window.open();
      ASSERT_FALSE(opened.ok()) << "the window opened without " << step;
      EXPECT_NE(opened.error().message.find(std::string("the web view refused ") + step), std::string::npos)
          << opened.error().message;
    }
    for (int i = 0; i < 300 && chromium_runs_with_profile(profile); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(chromium_runs_with_profile(profile)) << "the browser outlived the failed start";
  }
}

// A worker of the page's is a target of its own, held at its start like every
// target until the shell lets it go; it is let go at once.
TEST(ChromiumHost, LetsThePagesWorkersRun) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through with_session.sh --keyring --display";
  const auto report = run_until_reported(
      "https://worker-test.localhost", "Worker test",
      std::filesystem::path(std::getenv("HOME")) / "webview-worker-test",
      [](const std::string& path) -> std::optional<PageResponse> {
        if (path != "/index.html") return std::nullopt;
        return PageResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, R"(<!doctype html><body><script>
          const source = 'onconnect = (event) => event.ports[0].postMessage("running");';
          const worker = new SharedWorker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
          const answer = new Promise((resolve) => {
            worker.port.onmessage = (event) => resolve(event.data);
            setTimeout(() => resolve('no answer within 20 s'), 20000);
          });
          answer.then((got) => fetch('/report?' + encodeURIComponent(JSON.stringify({ got }))));
        </script>)"};
      });
  ASSERT_TRUE(report.has_value()) << "the page never reported";
  EXPECT_EQ(*report, json({{"got", "running"}}));
}

// Closing the main window ends the program even while a window the page
// opened is still up: the browser must not linger with it. The page opens a
// window of its own (the browser's popup blocker, which wants a click
// first, is off for this), then closes itself, as a window with one history
// entry may; the test ends the browser itself only if the shell does not
// within a minute.
TEST(ChromiumHost, ClosingTheMainWindowEndsTheBrowserWithTheWindowsItOpened) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through with_session.sh --keyring --display";
  const std::filesystem::path home(std::getenv("HOME"));
  const std::filesystem::path wrapper = home / "chromium-without-popup-blocking";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\nexec " << ulmaren::settings::kChromium << " --disable-popup-blocking \"$@\"\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  ScopedVariables chromium({{"ULMAREN_CHROMIUM", wrapper.string()}});
  const auto profile = home / "webview-main-window-test";
  EndingWindow window(profile, R"(<script>
    addEventListener('load', () => {
      const opened = window.open('/other.html', 'other', 'popup');
      opened.addEventListener('load', () => window.close());
    });
  </script>)");
  auto opened = window.open();
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const pid_t browser = browser_pid(profile);
  ASSERT_GT(browser, 0) << "no browser process runs on " << profile;

  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  bool rescued = false;
  std::thread rescue([&] {
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) {
      rescued = true;
      window.host().close();
    }
  });
  auto ran = window.run();
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  ended.notify_all();
  rescue.join();
  EXPECT_FALSE(rescued) << "the browser stayed with the window the page opened";
  EXPECT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_FALSE(chromium_runs_with_profile(profile)) << "the browser outlived the window";
}

// The app origin's host resolves to the shell's own socket for as long as the
// browser runs: a request that interception did not see waits there and
// reaches nothing else on loopback, not even what binds that port later.
TEST(ChromiumHost, KeepsTheSocketTheAppsHostResolvesToOpenWhileTheBrowserRuns) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through with_session.sh --keyring --display";
  const auto profile = std::filesystem::path(std::getenv("HOME")) / "webview-sink-test";
  EndingWindow window(profile);
  auto opened = window.open();
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const pid_t browser = browser_pid(profile);
  ASSERT_GT(browser, 0) << "no browser process runs on " << profile;
  std::ifstream in("/proc/" + std::to_string(browser) + "/cmdline", std::ios::binary);
  const std::string cmdline{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string rule = "--host-resolver-rules=MAP ending-test.localhost 127.0.0.1:";
  const auto at = cmdline.find(rule);
  ASSERT_NE(at, std::string::npos) << "the browser was not given the app host's address";
  const int port = std::stoi(cmdline.substr(at + rule.size()));

  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << "nothing listens where the app's host resolves: " << std::strerror(errno);
  ::close(probe);
  window.host().close();
  auto ran = window.run();
  EXPECT_TRUE(ran.ok()) << ran.error().message;
}
