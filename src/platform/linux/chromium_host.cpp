// The main window on Linux: Debian's Chromium in app mode, driven over the
// DevTools pipe. Chromium routes every request of the app origin to us
// (Fetch domain), runs our bootstrap script before the page's own, and carries
// the page's credential calls over a binding. One thread polls the pipe; the
// credential store runs on the bridge's worker and posts its replies back.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/credential_bridge.hpp"
#include "platform/linux/child_process.hpp"
#include "platform/linux/devtools_pipe.hpp"
#include "platform/linux/page_scripts.hpp"
#include "platform/linux/x11_raise.hpp"
#include "platform/linux/unique_fd.hpp"
#include "platform/web_view_host.hpp"
#include "ulmaren/build_settings.hpp"

namespace ulmaren::platform {
namespace {

using linux_backend::ChildProcess;
using linux_backend::DevToolsPipe;
using linux_backend::ExitStatus;
using linux_backend::UniqueFd;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Chromium needs a few seconds on a cold start on a slow machine; beyond this
// it is stuck and the user is better told so.
constexpr auto kStartTimeout = std::chrono::seconds(60);
// How long a browser asked to close may take before it is terminated.
constexpr auto kCloseGrace = std::chrono::seconds(5);

// The pipe descriptors Chromium's --remote-debugging-pipe expects.
constexpr int kBrowserReadsFd = 3;
constexpr int kBrowserWritesFd = 4;

// Granted to the app origin, so that no permission bubble ever shows. Chromium's
// Local Network Access checks treat the routed app origin as public and would
// block its requests to a service on loopback; the microphone is what a voice
// chat is for. The screen chooser of a share is the platform's own and stays.
constexpr const char* kGrantedPermissions[] = {"local-network-access", "local-network", "loopback-network",
                                               "microphone"};

// The window opens on an empty document and is sent to the start page once
// interception is on: a request to the app origin made before that would go to
// whatever listens on the loopback port the .localhost name resolves to.
// Chromium makes an app window only of a web-safe URL (about:blank gives a
// tabbed browser window), and a data URL is one that asks nothing of the
// network.
constexpr const char* kBlankPage = "data:text/html,";

std::string chromium_path() {
  // Tests and the start-up benchmark point this at a stand-in; it is the
  // user's own environment choosing the program, as PATH would.
  if (const char* path = std::getenv("ULMAREN_CHROMIUM"); path != nullptr && path[0] != '\0') return path;
  return std::string(settings::kChromium);
}

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

Result<void> check_executable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return make_error("the web view is not installed: " + path + " is not an executable file");
  }
  return {};
}

std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Chromium's own offers (saving a typed password, translating the page) and its
// preloading are switched off in the profile's preferences, which it reads at
// start and keeps.
Result<void> write_quiet_preferences(const std::filesystem::path& profile_dir) {
  const auto folder = profile_dir / "Default";
  const auto file = folder / "Preferences";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return make_error("cannot create the web view's data folder " + folder.string() + ": " + ec.message());

  Json prefs = Json::object();
  if (std::ifstream in(file); in) {
    prefs = Json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (!prefs.is_object()) prefs = Json::object();  // unreadable: Chromium would start afresh too
  }
  prefs["credentials_enable_service"] = false;
  prefs["credentials_enable_autosignin"] = false;
  if (!prefs["profile"].is_object()) prefs["profile"] = Json::object();
  prefs["profile"]["password_manager_enabled"] = false;
  if (!prefs["translate"].is_object()) prefs["translate"] = Json::object();
  prefs["translate"]["enabled"] = false;
  // No preloading: a navigation would otherwise open a connection to its
  // origin ahead of the request, which interception never sees, and for the
  // app origin that connection would reach whatever listens on loopback.
  if (!prefs["net"].is_object()) prefs["net"] = Json::object();
  prefs["net"]["network_prediction_options"] = 2;

  const auto temporary = folder / "Preferences.ulmaren-new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << prefs.dump();
    if (!out.flush()) return make_error("cannot write the web view's preferences in " + folder.string());
  }
  std::filesystem::rename(temporary, file, ec);
  if (ec) return make_error("cannot write the web view's preferences in " + folder.string() + ": " + ec.message());
  return {};
}

std::string describe_error(const Json& reply) {
  const auto error = reply.find("error");
  if (error != reply.end() && error->is_object()) return error->value("message", std::string("unknown error"));
  return "unknown error";
}

// One execution context of a page, as Runtime reports it.
struct ExecutionContext {
  std::string origin;
  std::string frame_id;
  bool is_default = false;
};

// One attached page target (the main window's tab).
struct PageSession {
  std::string target_id;
  std::unordered_map<std::int64_t, ExecutionContext> contexts;
  std::optional<std::int64_t> window_id;
  // Frame thickness around the content area, known once the window is sized.
  std::optional<std::pair<int, int>> frame;
  bool screen_requested = false;
  bool placed = false;
  bool served = false;  // a request of this page came through interception
  bool awaiting_blank = false;  // the start page follows once the blank page is in
};

struct PendingReply {
  std::string session_id;
  std::int64_t context_id;
  std::string reply;
};

class ChromiumHost final : public WebViewHost {
 public:
  explicit ChromiumHost(WebViewOptions options)
      : options_(std::move(options)),
        bootstrap_(linux_backend::page_bootstrap_script(options_.app_origin)) {}

  ~ChromiumHost() override {
    // Stop the worker before the queue it posts to goes away.
    bridge_.reset();
    if (browser_) browser_->terminate(kCloseGrace);
  }

  Result<void> open() override;
  Result<void> run() override;
  void close() override;
  void bring_to_front() override;

 private:
  Result<void> launch();
  // Polls once, for at most `timeout`, and handles what arrived.
  Result<void> pump(std::chrono::milliseconds timeout);
  void on_event(const Json& event);
  void on_attached(const Json& params);
  void on_detached(const std::string& session_id);
  void on_request_paused(const std::string& session_id, const Json& params);
  void on_binding_called(const std::string& session_id, const Json& params);
  void on_context_created(const std::string& session_id, const Json& params);
  void load_through_shell(const std::string& session_id, bool main_window, const std::string& url);
  void leave_blank_page(const std::string& session_id);
  void size_window(const std::string& session_id);
  void request_screen(const std::string& session_id);
  void place_window(const std::string& session_id, const Json& screen);
  void keep_minimum_size(const std::string& session_id);
  void raise_window();
  void wake();
  void deliver_replies();
  void note_setup_failure(std::string_view method, const Json& reply);
  void begin_close();
  Result<void> finish();

  WebViewOptions options_;
  const std::string bootstrap_;
  std::optional<ChildProcess> browser_;
  std::optional<DevToolsPipe> pipe_;
  UniqueFd wake_fd_;    // eventfd: a reply is waiting or close() was called
  UniqueFd signal_fd_;  // SIGINT, SIGTERM, SIGHUP end the window like a close
  std::unordered_map<std::string, PageSession> pages_;  // by DevTools session id
  std::string main_session_;  // the main window's page
  bool page_ready_ = false;
  bool pipe_open_ = false;
  bool closing_ = false;
  std::optional<Clock::time_point> close_deadline_;
  std::optional<std::string> setup_error_;
  std::optional<ExitStatus> exit_status_;

  std::atomic<bool> close_requested_{false};
  std::atomic<bool> raise_requested_{false};
  std::mutex replies_mutex_;
  std::vector<PendingReply> replies_;
  // Declared last: its worker posts into the members above.
  std::unique_ptr<CredentialBridge> bridge_;
};

Result<void> ChromiumHost::open() {
  if (!has_display()) return make_error("no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not set)");
  if (auto launched = launch(); !launched) return launched;

  const auto deadline = Clock::now() + kStartTimeout;
  while (!page_ready_) {
    if (setup_error_) return make_error(*setup_error_);
    if (!pipe_open_ || exit_status_) {
      const auto status = browser_->wait_for(std::chrono::milliseconds(2000));
      return make_error("the web view ended before its window opened" +
                        (status ? " (" + status->describe() + ")" : std::string()));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      browser_->terminate(kCloseGrace);
      return make_error("the web view did not open its window within " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStartTimeout).count()) +
                        " s");
    }
    if (auto pumped = pump(left); !pumped) return pumped;
  }
  return {};
}

Result<void> ChromiumHost::launch() {
  const std::string program = chromium_path();
  if (auto usable = check_executable(program); !usable) return usable;

  std::error_code ec;
  std::filesystem::create_directories(options_.profile_dir, ec);
  if (ec) return make_error("cannot create the web view's data folder " + options_.profile_dir.string() + ": " + ec.message());
  std::filesystem::permissions(options_.profile_dir, std::filesystem::perms::owner_all, ec);
  if (auto quiet = write_quiet_preferences(options_.profile_dir); !quiet) return quiet;

  int to_browser[2];
  int from_browser[2];
  if (::pipe2(to_browser, O_CLOEXEC) != 0) return make_error(std::string("pipe: ") + std::strerror(errno));
  UniqueFd browser_reads(to_browser[0]);
  UniqueFd we_write(to_browser[1]);
  if (::pipe2(from_browser, O_CLOEXEC) != 0) return make_error(std::string("pipe: ") + std::strerror(errno));
  UniqueFd we_read(from_browser[0]);
  UniqueFd browser_writes(from_browser[1]);

  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return make_error(std::string("eventfd: ") + std::strerror(errno));
  wake_fd_.reset(wake);

  // A browser that goes away mid-write must not kill the shell; the write
  // error is handled instead.
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so every thread inherits the mask and the
  // signals arrive only through the descriptor.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGHUP);
  if (::pthread_sigmask(SIG_BLOCK, &ending, nullptr) == 0) {
    signal_fd_.reset(::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK));
  }

  ChildProcess::Spec spec;
  spec.program = program;
  spec.args = {
      std::string("--app=") + kBlankPage,
      "--user-data-dir=" + options_.profile_dir.string(),
      "--remote-debugging-pipe",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // The window's X class, which desktops match with the launcher's
      // entry (StartupWMClass) to group the window under the program's icon.
      "--class=" + options_.window.title,
  };
  // Chromium refuses to run as root with its sandbox; never drop it otherwise.
  // It then shows an infobar about the flag, which --test-type keeps away.
  if (::geteuid() == 0) {
    spec.args.push_back("--no-sandbox");
    spec.args.push_back("--test-type");
  }
  spec.fds = {{browser_reads.get(), kBrowserReadsFd}, {browser_writes.get(), kBrowserWritesFd}};
  // Chromium's own log lines would mix with the shell's diagnostics.
  spec.quiet = true;

  auto child = ChildProcess::start(spec);
  if (!child) return child.error();
  browser_.emplace(std::move(child.value()));
  pipe_.emplace(std::move(we_write), std::move(we_read));
  pipe_open_ = true;

  for (const char* name : kGrantedPermissions) {
    // Not grantPermissions: it denies every permission it does not list, the
    // screen share among them. A Chromium that does not know one of the local
    // network names has no such check and answers with an error we can ignore.
    pipe_->send("Browser.setPermission",
                {{"permission", {{"name", name}}}, {"setting", "granted"}, {"origin", options_.app_origin}});
  }
  pipe_->send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, {},
              [this](const Json& reply) { note_setup_failure("Target.setAutoAttach", reply); });
  return {};
}

Result<void> ChromiumHost::pump(std::chrono::milliseconds timeout) {
  if (close_requested_.exchange(false)) begin_close();
  if (close_deadline_ && Clock::now() >= *close_deadline_) {
    exit_status_ = browser_->terminate(std::chrono::milliseconds(500));
    return {};
  }
  if (close_deadline_) {
    timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(*close_deadline_ - Clock::now()));
  }

  std::vector<pollfd> fds;
  const auto watch = [&fds](int fd, short events) {
    fds.push_back({fd, events, 0});
    return fds.size() - 1;
  };
  std::optional<std::size_t> read_at, write_at, wake_at, signal_at, exit_at;
  if (pipe_open_) {
    read_at = watch(pipe_->read_fd(), POLLIN);
    if (pipe_->wants_write()) write_at = watch(pipe_->write_fd(), POLLOUT);
  }
  wake_at = watch(wake_fd_.get(), POLLIN);
  if (signal_fd_.valid()) signal_at = watch(signal_fd_.get(), POLLIN);
  if (!exit_status_) exit_at = watch(browser_->exit_fd(), POLLIN);

  const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(timeout.count(), 0)));
  if (ready < 0) {
    if (errno == EINTR) return {};
    return make_error(std::string("poll: ") + std::strerror(errno));
  }

  if (write_at && (fds[*write_at].revents & (POLLOUT | POLLERR | POLLHUP))) {
    if (auto written = pipe_->on_writable(); !written) pipe_open_ = false;
  }
  if (read_at && (fds[*read_at].revents & (POLLIN | POLLERR | POLLHUP))) {
    auto open = pipe_->on_readable([this](const Json& event) { on_event(event); });
    if (!open || !open.value()) pipe_open_ = false;
  }
  if (wake_at && (fds[*wake_at].revents & POLLIN)) {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(wake_fd_.get(), &count, sizeof count);
    if (close_requested_.exchange(false)) begin_close();
    if (raise_requested_.exchange(false)) raise_window();
    deliver_replies();
  }
  if (signal_at && (fds[*signal_at].revents & POLLIN)) {
    signalfd_siginfo info;
    while (::read(signal_fd_.get(), &info, sizeof info) == sizeof info) {
    }
    begin_close();
  }
  if (exit_at && (fds[*exit_at].revents & POLLIN)) exit_status_ = browser_->poll_exit();
  // Send what the handlers above queued without waiting for the next round.
  if (pipe_open_ && pipe_->wants_write()) {
    if (auto written = pipe_->on_writable(); !written) pipe_open_ = false;
  }
  return {};
}

void ChromiumHost::on_event(const Json& event) {
  const std::string method = event.value("method", std::string());
  const std::string session = event.value("sessionId", std::string());
  const Json empty = Json::object();
  const auto params_it = event.find("params");
  const Json& params = params_it != event.end() ? *params_it : empty;

  if (method == "Target.attachedToTarget") {
    on_attached(params);
  } else if (method == "Target.detachedFromTarget") {
    on_detached(params.value("sessionId", std::string()));
  } else if (!pages_.contains(session)) {
    return;
  } else if (method == "Fetch.requestPaused") {
    on_request_paused(session, params);
  } else if (method == "Runtime.bindingCalled") {
    on_binding_called(session, params);
  } else if (method == "Runtime.executionContextCreated") {
    on_context_created(session, params);
  } else if (method == "Runtime.executionContextDestroyed") {
    pages_[session].contexts.erase(params.value("executionContextId", std::int64_t{0}));
  } else if (method == "Runtime.executionContextsCleared") {
    pages_[session].contexts.clear();
  } else if (method == "Page.frameResized") {
    keep_minimum_size(session);
  } else if (method == "Page.frameNavigated") {
    const Json frame = params.value("frame", Json::object());
    if (!frame.contains("parentId") && frame.value("url", std::string()) == kBlankPage) leave_blank_page(session);
  }
}

void ChromiumHost::on_attached(const Json& params) {
  const std::string session = params.value("sessionId", std::string());
  const Json info = params.value("targetInfo", Json::object());
  if (info.value("type", std::string()) != "page") {
    // Anything else (workers and the like) only needs to be let go.
    pipe_->send("Runtime.runIfWaitingForDebugger", Json::object(), session);
    return;
  }
  pages_[session].target_id = info.value("targetId", std::string());

  // The start page may only be asked for once interception is on and the
  // page's binding and bootstrap script are in place. The latter two are
  // answered by the renderer, Fetch.enable by the browser, so the replies
  // come in any order; a navigation sent before the renderer's answer can
  // reach a new process that never got the script.
  const bool main_window = main_session_.empty();
  if (main_window) main_session_ = session;
  const std::string url = main_window ? options_.start_url : info.value("url", std::string());
  auto waiting = std::make_shared<int>(3);
  const auto setup_step = [this, session, main_window, url, waiting](std::string_view method) {
    return [this, session, main_window, url, waiting, method](const Json& reply) {
      note_setup_failure(method, reply);
      if (reply.contains("error") || --*waiting != 0) return;
      if (pages_.contains(session)) load_through_shell(session, main_window, url);
    };
  };
  const auto setup = [this, session](const char* method, Json params_for) {
    pipe_->send(method, std::move(params_for), session,
                [this, method](const Json& reply) { note_setup_failure(method, reply); });
  };
  setup("Page.enable", Json::object());
  setup("Runtime.enable", Json::object());
  pipe_->send("Runtime.addBinding", {{"name", linux_backend::kCredentialBinding}}, session,
              setup_step("Runtime.addBinding"));
  pipe_->send("Page.addScriptToEvaluateOnNewDocument", {{"source", bootstrap_}}, session,
              setup_step("Page.addScriptToEvaluateOnNewDocument"));
  pipe_->send("Fetch.enable", {{"patterns", Json::array({{{"urlPattern", options_.app_origin + "/*"}}})}}, session,
              setup_step("Fetch.enable"));
  size_window(session);
  pipe_->send("Runtime.runIfWaitingForDebugger", Json::object(), session,
              [this](const Json& reply) { note_setup_failure("Runtime.runIfWaitingForDebugger", reply); });
}

// The main window leaves its blank page for the start page, replacing it so
// that the blank page is no step back; any other page of the app origin that
// did not come through the shell (it started before interception could take
// effect) is loaded again.
void ChromiumHost::load_through_shell(const std::string& session_id, bool main_window, const std::string& url) {
  const bool in_app = url.rfind(options_.app_origin + "/", 0) == 0;
  if (pages_[session_id].served || !in_app) {
    if (main_window) page_ready_ = true;
    return;
  }
  if (!main_window) {
    pipe_->send("Page.navigate", {{"url", url}}, session_id,
                [this](const Json& reply) { note_setup_failure("Page.navigate", reply); });
    return;
  }
  // The window may still be committing its blank page, which would cancel a
  // navigation started from the document before it.
  pipe_->send("Page.getFrameTree", Json::object(), session_id, [this, session_id](const Json& reply) {
    note_setup_failure("Page.getFrameTree", reply);
    if (reply.contains("error") || !pages_.contains(session_id)) return;
    const Json frame = reply.value("result", Json::object()).value("frameTree", Json::object()).value("frame", Json::object());
    pages_[session_id].awaiting_blank = true;
    if (frame.value("url", std::string()) == kBlankPage) leave_blank_page(session_id);
  });
}

void ChromiumHost::leave_blank_page(const std::string& session_id) {
  auto& page = pages_[session_id];
  if (!page.awaiting_blank) return;
  page.awaiting_blank = false;
  pipe_->send("Runtime.evaluate", {{"expression", "location.replace(" + Json(options_.start_url).dump() + ")"}},
              session_id, [this](const Json& reply) {
                note_setup_failure("Runtime.evaluate", reply);
                if (!reply.contains("error")) page_ready_ = true;
              });
}

void ChromiumHost::on_detached(const std::string& session_id) {
  pages_.erase(session_id);
  // The main window is gone: the process ends with it, and the browser must
  // not linger with anything it opened from there.
  if (session_id == main_session_ && page_ready_) begin_close();
}

void ChromiumHost::note_setup_failure(std::string_view method, const Json& reply) {
  if (!reply.contains("error") || page_ready_ || setup_error_) return;
  setup_error_ = "the web view refused " + std::string(method) + ": " + describe_error(reply);
}

void ChromiumHost::on_request_paused(const std::string& session_id, const Json& params) {
  const std::string request_id = params.value("requestId", std::string());
  const std::string url = params.value("request", Json::object()).value("url", std::string());
  pages_[session_id].served = true;
  std::optional<PageResponse> response;
  if (options_.serve) response = options_.serve(url);
  if (!response) {
    pipe_->send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}}, session_id);
    return;
  }
  Json headers = Json::array();
  for (const auto& [name, value] : response->headers) headers.push_back({{"name", name}, {"value", value}});
  pipe_->send("Fetch.fulfillRequest",
              {{"requestId", request_id},
               {"responseCode", response->status},
               {"responseHeaders", std::move(headers)},
               {"body", to_base64(response->body)}},
              session_id);
}

void ChromiumHost::on_context_created(const std::string& session_id, const Json& params) {
  const Json context = params.value("context", Json::object());
  const Json aux = context.value("auxData", Json::object());
  auto& page = pages_[session_id];
  const auto id = context.value("id", std::int64_t{0});
  page.contexts[id] = ExecutionContext{context.value("origin", std::string()), aux.value("frameId", std::string()),
                                       aux.value("isDefault", false)};

  // The first document tells us the screen the window opened on.
  if (!page.screen_requested && !page.placed) request_screen(session_id);
}

void ChromiumHost::request_screen(const std::string& session_id) {
  auto& page = pages_[session_id];
  std::optional<std::int64_t> context_id;
  for (const auto& [id, context] : page.contexts) {
    if (context.is_default && context.frame_id == page.target_id) context_id = id;
  }
  if (!context_id) return;
  page.screen_requested = true;
  pipe_->send("Runtime.evaluate",
              {{"expression", "({left: screen.availLeft, top: screen.availTop, width: screen.availWidth, "
                              "height: screen.availHeight})"},
               {"contextId", *context_id},
               {"returnByValue", true}},
              session_id, [this, session_id](const Json& reply) {
                if (!pages_.contains(session_id)) return;
                const Json value = reply.value("result", Json::object())
                                       .value("result", Json::object())
                                       .value("value", Json::object());
                if (value.is_object() && value.contains("width") && value["width"].is_number()) {
                  place_window(session_id, value);
                  return;
                }
                // That document is gone already (the start page replaced it):
                // ask the one that followed, or the next to come.
                pages_[session_id].screen_requested = false;
                request_screen(session_id);
              });
}

void ChromiumHost::on_binding_called(const std::string& session_id, const Json& params) {
  if (params.value("name", std::string()) != linux_backend::kCredentialBinding) return;
  const auto& page = pages_[session_id];
  const auto context_id = params.value("executionContextId", std::int64_t{0});
  const auto context = page.contexts.find(context_id);
  // Only the app origin's own top-level document may use the store; the
  // bootstrap script already hides the binding from everything else.
  if (context == page.contexts.end() || !context->second.is_default ||
      context->second.origin != options_.app_origin || context->second.frame_id != page.target_id) {
    return;
  }
  if (!bridge_) bridge_ = std::make_unique<CredentialBridge>(options_.credentials);
  bridge_->handle(params.value("payload", std::string()), [this, session_id, context_id](std::string reply) {
    {
      std::lock_guard lock(replies_mutex_);
      replies_.push_back({session_id, context_id, std::move(reply)});
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof one);
  });
}

void ChromiumHost::deliver_replies() {
  std::vector<PendingReply> ready;
  {
    std::lock_guard lock(replies_mutex_);
    ready.swap(replies_);
  }
  if (!pipe_open_) return;
  for (auto& r : ready) {
    // The document that asked may be gone (reload); the evaluate then fails
    // harmlessly, and the new document never sees the old answer.
    if (!pages_.contains(r.session_id)) continue;
    pipe_->send("Runtime.evaluate",
                {{"expression", "globalThis." + std::string(linux_backend::kCredentialReplyFunction) + "(" +
                                    r.reply + ")"},
                 {"contextId", r.context_id},
                 {"silent", true}},
                r.session_id);
  }
}

void ChromiumHost::size_window(const std::string& session_id) {
  const std::string target = pages_[session_id].target_id;
  pipe_->send("Browser.getWindowForTarget", {{"targetId", target}}, {}, [this, session_id](const Json& reply) {
    if (!pages_.contains(session_id) || reply.contains("error")) return;
    const auto window_id = reply["result"].value("windowId", std::int64_t{0});
    pages_[session_id].window_id = window_id;
    pipe_->send("Browser.setContentsSize",
                {{"windowId", window_id}, {"width", options_.window.width}, {"height", options_.window.height}});
  });
}

void ChromiumHost::place_window(const std::string& session_id, const Json& screen) {
  if (!pages_.contains(session_id) || !screen.is_object()) return;
  const std::string target = pages_[session_id].target_id;
  // Asked after the contents were sized, so the bounds include the frame.
  pipe_->send("Browser.getWindowForTarget", {{"targetId", target}}, {}, [this, session_id, screen](const Json& reply) {
    if (!pages_.contains(session_id) || reply.contains("error")) return;
    auto& page = pages_[session_id];
    const Json bounds = reply["result"].value("bounds", Json::object());
    const int width = bounds.value("width", options_.window.width);
    const int height = bounds.value("height", options_.window.height);
    page.frame = {std::max(0, width - options_.window.width), std::max(0, height - options_.window.height)};
    page.placed = true;
    const int left = screen.value("left", 0) + std::max(0, (screen.value("width", width) - width) / 2);
    const int top = screen.value("top", 0) + std::max(0, (screen.value("height", height) - height) / 2);
    pipe_->send("Browser.setWindowBounds",
                {{"windowId", reply["result"].value("windowId", std::int64_t{0})},
                 {"bounds", {{"left", left}, {"top", top}}}});
  });
}

// Chromium's app windows have no minimum size of their own; a window made
// smaller than the minimum is grown back as soon as the page reports the
// resize.
void ChromiumHost::keep_minimum_size(const std::string& session_id) {
  const auto& page = pages_[session_id];
  if (!page.placed || !page.frame) return;
  pipe_->send("Browser.getWindowForTarget", {{"targetId", page.target_id}}, {}, [this, session_id](const Json& reply) {
    if (!pages_.contains(session_id) || reply.contains("error")) return;
    const auto& page = pages_[session_id];
    const Json bounds = reply["result"].value("bounds", Json::object());
    if (bounds.value("windowState", std::string("normal")) != "normal") return;
    const int content_width = bounds.value("width", 0) - page.frame->first;
    const int content_height = bounds.value("height", 0) - page.frame->second;
    if (content_width >= options_.window.min_width && content_height >= options_.window.min_height) return;
    pipe_->send("Browser.setContentsSize", {{"windowId", reply["result"].value("windowId", std::int64_t{0})},
                                            {"width", std::max(content_width, options_.window.min_width)},
                                            {"height", std::max(content_height, options_.window.min_height)}});
  });
}

void ChromiumHost::begin_close() {
  if (closing_ || !browser_) return;
  closing_ = true;
  close_deadline_ = Clock::now() + kCloseGrace;
  if (pipe_open_) pipe_->send("Browser.close", Json::object());
}

void ChromiumHost::wake() {
  if (wake_fd_.valid()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof one);
  }
}

void ChromiumHost::close() {
  close_requested_ = true;
  wake();
}

void ChromiumHost::bring_to_front() {
  raise_requested_ = true;
  wake();
}

// A window not yet open comes to the front as it opens anyway.
void ChromiumHost::raise_window() {
  if (closing_ || !pipe_open_ || !pages_.contains(main_session_)) return;
  const std::string session = main_session_;
  pipe_->send("Browser.getWindowForTarget", {{"targetId", pages_[session].target_id}}, {},
              [this, session](const Json& reply) {
                if (!pages_.contains(session) || reply.contains("error")) return;
                const Json bounds = reply["result"].value("bounds", Json::object());
                if (bounds.value("windowState", std::string("normal")) == "minimized") {
                  pipe_->send("Browser.setWindowBounds", {{"windowId", reply["result"].value("windowId", std::int64_t{0})},
                                                          {"bounds", {{"windowState", "normal"}}}});
                }
                pipe_->send("Page.bringToFront", Json::object(), session, [this](const Json&) {
                  if (browser_ && !exit_status_) linux_backend::raise_windows_of(browser_->pid());
                });
              });
}

Result<void> ChromiumHost::run() {
  if (!browser_) return make_error("the window was not opened");
  while (pipe_open_ && !exit_status_) {
    if (auto pumped = pump(std::chrono::milliseconds(60'000)); !pumped) {
      browser_->terminate(kCloseGrace);
      return pumped;
    }
  }
  return finish();
}

Result<void> ChromiumHost::finish() {
  // The pipe closes as the browser exits; give it a moment to finish writing
  // the profile before ending it.
  if (!exit_status_) exit_status_ = browser_->wait_for(kCloseGrace);
  if (!exit_status_) exit_status_ = browser_->terminate(std::chrono::milliseconds(500));
  const bool asked = closing_;
  bridge_.reset();
  if (exit_status_->success() || asked) return {};
  return make_error("the web view ended unexpectedly (" + exit_status_->describe() + ")");
}

}  // namespace

std::unique_ptr<WebViewHost> create_web_view_host(WebViewOptions options) {
  return std::make_unique<ChromiumHost>(std::move(options));
}

}  // namespace ulmaren::platform
