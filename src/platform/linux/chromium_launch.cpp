// Chromium in app mode over --remote-debugging-pipe, with a profile that keeps
// the browser's own offers and preloading out of the way.

#include "platform/linux/chromium_launch.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "platform/linux/desktop_theme.hpp"
#include "platform/web_view_rules.hpp"
#include "ulmaren/build_settings.hpp"

namespace ulmaren::platform::linux_backend {
namespace {

using Json = nlohmann::json;

// The pipe descriptors Chromium's --remote-debugging-pipe expects.
constexpr int kBrowserReadsFd = 3;
constexpr int kBrowserWritesFd = 4;

std::string chromium_path() {
  // Tests and the start-up benchmark point this at a stand-in; it is the
  // user's own environment choosing the program, as PATH would.
  if (const char* path = std::getenv("ULMAREN_CHROMIUM"); path != nullptr && path[0] != '\0') return path;
  return std::string(settings::kChromium);
}

Result<void> check_executable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return make_error("the web view is not installed: " + path + " is not an executable file");
  }
  return {};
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

// "ulmaren.localhost" of "https://ulmaren.localhost[:port]"; empty for an
// origin without a host.
std::string host_of(std::string_view origin) {
  const std::string normal = origin_of(origin);
  const auto scheme_end = normal.find("://");
  if (scheme_end == std::string::npos) return {};
  const std::string authority = normal.substr(scheme_end + 3);
  return authority.substr(0, authority.find(':'));
}

// What the window's X background and Chromium's own surface show before the
// page's first frame comes from the GTK theme: Adwaita, light, unless a theme
// was chosen. The page is dark; its window is too, unless the member reads
// with an accessibility theme.
std::vector<std::string> web_view_environment() {
  return gtk_theme_environment(read_desktop_theme(), std::getenv("GTK_THEME"));
}

}  // namespace

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

Result<std::string> prepare_chromium(const WebViewOptions& options) {
  std::string program = chromium_path();
  if (auto usable = check_executable(program); !usable) return usable.error();

  std::error_code ec;
  std::filesystem::create_directories(options.profile_dir, ec);
  if (ec) return make_error("cannot create the web view's data folder " + options.profile_dir.string() + ": " + ec.message());
  std::filesystem::permissions(options.profile_dir, std::filesystem::perms::owner_all, ec);
  if (auto quiet = write_quiet_preferences(options.profile_dir); !quiet) return quiet.error();
  return program;
}

Result<LaunchedChromium> start_chromium(const std::string& program, const WebViewOptions& options) {
  const std::string app_host = host_of(options.app_origin);
  if (app_host.empty()) return make_error("the app origin " + options.app_origin + " names no host");
  auto sink = RequestSink::open();
  if (!sink) return sink.error();

  int to_browser[2];
  int from_browser[2];
  if (::pipe2(to_browser, O_CLOEXEC) != 0) return make_error(std::string("pipe: ") + std::strerror(errno));
  UniqueFd browser_reads(to_browser[0]);
  UniqueFd we_write(to_browser[1]);
  if (::pipe2(from_browser, O_CLOEXEC) != 0) return make_error(std::string("pipe: ") + std::strerror(errno));
  UniqueFd we_read(from_browser[0]);
  UniqueFd browser_writes(from_browser[1]);

  ChildProcess::Spec spec;
  spec.program = program;
  spec.args = {
      // The app window opens on the start page itself: its renderer then
      // starts with the browser, while the DevTools pipe is not read yet. That
      // first request goes unanswered to the sink (see request_sink.hpp).
      "--app=" + options.start_url,
      "--host-resolver-rules=MAP " + app_host + " 127.0.0.1:" + std::to_string(sink->port()),
      "--user-data-dir=" + options.profile_dir.string(),
      "--remote-debugging-pipe",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // Chromium keeps the key it encrypts its cookies and saved passwords
      // with in the desktop keyring, and in a session whose keyring has no
      // default collection yet it asks the user to create one before the
      // page may load. The page's secrets are in our own credential store,
      // never in the browser's cookies or password manager, so the key has
      // nothing to protect: it stays in the profile.
      "--password-store=basic",
      // The window's X class, which desktops match with the launcher's
      // entry (StartupWMClass) to group the window under the program's icon.
      "--class=" + options.window.title,
      // Mapped at its own size from the first, rather than at Chromium's
      // default and resized a moment later; the contents are sized exactly
      // once the page is attached.
      "--window-size=" + std::to_string(options.window.width) + "," +
          std::to_string(options.window.height),
  };
  // Chromium refuses to run as root with its sandbox; never drop it otherwise.
  // It then shows an infobar about the flag, which --test-type keeps away.
  if (::geteuid() == 0) {
    spec.args.push_back("--no-sandbox");
    spec.args.push_back("--test-type");
  }
  spec.fds = {{browser_reads.get(), kBrowserReadsFd}, {browser_writes.get(), kBrowserWritesFd}};
  spec.environment = web_view_environment();
  // Chromium's own log lines would mix with the shell's diagnostics.
  spec.quiet = true;

  auto child = ChildProcess::start(spec);
  if (!child) return child.error();
  return LaunchedChromium{std::move(child.value()), DevToolsPipe(std::move(we_write), std::move(we_read)),
                          std::move(sink.value())};
}

}  // namespace ulmaren::platform::linux_backend

namespace ulmaren::platform {

Result<void> check_web_view_installed() {
  return linux_backend::check_executable(linux_backend::chromium_path());
}

}  // namespace ulmaren::platform
