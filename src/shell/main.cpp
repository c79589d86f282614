// Ulmaren's entry: one window on the page compiled into the executable, the
// credential store offered to that page, and one update check in the
// background. Command-line arguments are ignored, except that an update
// hands them on to the installer or the restarted program, and that a copy
// of the program started by an update as the installer's waiter
// (update/installer_waiter.hpp) does only that.

#include <atomic>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "assets/asset_table.hpp"
#include "assets/serve.hpp"
#include "platform/credential_store.hpp"
#include "platform/dialogs.hpp"
#include "platform/instance_lock.hpp"
#include "platform/installer_launcher.hpp"
#include "platform/update_files.hpp"
#include "platform/web_view_host.hpp"
#include "ulmaren/build_settings.hpp"
#include "ulmaren/update_settings.hpp"
#include "update/installer_waiter.hpp"
#include "update/update_flow.hpp"

namespace {

namespace platform = ulmaren::platform;
namespace settings = ulmaren::settings;

constexpr int kWindowWidth = 860;
constexpr int kWindowHeight = 640;
constexpr int kMinWindowWidth = 640;
constexpr int kMinWindowHeight = 480;
// The page's background (--bg in page/style.css).
constexpr platform::Colour kPageBackground{0x31, 0x33, 0x38};

std::optional<platform::PageResponse> serve_page_file(std::string_view url) {
  auto response = ulmaren::assets::serve(ulmaren::assets::embedded_asset_table(),
                                         {settings::kAppOrigin, settings::kContentSecurityPolicy}, url, std::cerr);
  if (!response) return std::nullopt;
  return platform::PageResponse{response->status, std::move(response->headers), std::move(response->body)};
}

int fail(const ulmaren::Error& error) {
  std::cerr << "error while running " << settings::kProductName << ": " << error.message << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The flag is plain ASCII, so the C runtime's argv tells it: an ordinary
  // start reads its arguments (which loads the shell's DLLs on Windows) only
  // once the window is up.
  if (argc > 1 && std::string_view(argv[1]) == ulmaren::update::kInstallerWaiterFlag) {
    const auto waiter = ulmaren::update::read_installer_waiter_args(platform::program_arguments(argc, argv));
    if (!waiter) return fail(ulmaren::make_error("the installer's waiter was started with arguments it cannot read"));
    return ulmaren::update::run_installer_waiter(*waiter, *platform::make_installer_launcher());
  }
  if (auto installed = platform::check_web_view_installed(); !installed) return fail(installed.error());
  auto profile = platform::default_profile_dir();
  if (!profile) return fail(profile.error());
  // A second start on the same profile shows the window already open.
  auto instance = platform::claim_instance(profile.value());
  if (!instance) return fail(instance.error());
  if (!instance.value()) return 0;
  // The page's secrets belong to the profile that holds its local storage.
  const auto credentials = platform::create_credential_store(profile.value());

  platform::WebViewOptions options;
  options.app_origin = std::string(settings::kAppOrigin);
  options.start_url = options.app_origin + "/index.html";
  options.window = {std::string(settings::kProductName), kWindowWidth, kWindowHeight, kMinWindowWidth,
                    kMinWindowHeight, kPageBackground};
  options.profile_dir = std::move(profile.value());
  options.serve = serve_page_file;
  options.credentials = credentials.get();

  const auto window = platform::create_web_view_host(std::move(options));
  instance.value()->on_show_request([&window] { return window->bring_to_front(); });
  if (auto opened = window->open(); !opened) {
    instance.value().reset();  // no more show requests for a window about to go
    return fail(opened.error());
  }

  // Once the window is up, one update check on a thread of its own, so page
  // serving never waits for it. When an installer takes over, or the user
  // accepts a restart, it closes the window and the program ends with status
  // 0; the restarted instance starts only after that. Leaving main stops a
  // check still running before the window goes.
  std::atomic<bool> making_way_for_update{false};
  ulmaren::update::BackgroundUpdate update(
      ulmaren::update::config_from_build({settings::kVersion, settings::kUpdateEndpoint, settings::kUpdatePublicKey},
                                         platform::program_arguments(argc, argv)),
      platform::make_native_dialogs(), platform::make_installer_launcher(), [&](int) {
        making_way_for_update = true;
        window->close();
      });

  const auto ran = window->run();
  // The window has closed and its web view has exited; with the profile
  // free as well, a restarted instance can take over.
  instance.value().reset();
  update.finish();
  if (!ran && !making_way_for_update) return fail(ran.error());
  return 0;
}
