/*
 * Takes one update attempt from asking the endpoint to handing over to an installer or a new
 * instance. run_update goes through the steps in order and returns at the first one that fails or
 * settles the outcome. BackgroundUpdate runs it on a thread of its own, with a launcher that
 * blocks at the first start until the window is reported closed. The threads meet in two places:
 * the promise closed_, which let_installer_start() fulfils, and restart_program_, which the update
 * thread writes and finish() reads after the join.
 */
#include "update/update_flow.hpp"

#include <cstdlib>
#include <iostream>

#include "platform/update_files.hpp"
#include "ulmaren/build_settings.hpp"
#include "update/dialog_texts.hpp"
#include "update/endpoint.hpp"
#include "update/http_rules.hpp"
#include "update/installer_waiter.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/package.hpp"
#include "update/semver.hpp"
#include "common/path_text.hpp"

namespace ulmaren::update {
namespace {

constexpr std::string_view kNoReleaseJson = "Could not fetch a valid release JSON from the remote";

Result<std::optional<Manifest>> fetch_manifest(const UpdateConfig& config, const HttpClient& http,
                                              std::stop_token stop) {
  std::string url = build_endpoint_url(config.endpoint_template, config.current_version);
  auto response = http.get(url, "application/json", config.manifest_limits, std::move(stop));
  if (!response) {
    return make_error(std::string(kNoReleaseJson),
                     response.error().message + ": " + response.error().cause);
  }
  // 204 lies inside the 2xx range accepted below, so it is picked out first. The empty optional
  // means "no offer", which is not an error.
  if (response->status == 204) return std::optional<Manifest>{};
  if (response->status < 200 || response->status > 299) {
    return make_error(std::string(kNoReleaseJson), "status " + std::to_string(response->status));
  }
  auto manifest = read_manifest(response->body, platform_key());
  if (!manifest) return manifest.error();
  return std::optional<Manifest>(std::move(manifest.value()));
}

Result<std::string> download(const Manifest& manifest, const UpdateConfig& config,
                             const HttpClient& http, std::stop_token stop) {
  auto response =
      http.get(manifest.url, "application/octet-stream", config.package_limits, std::move(stop));
  if (!response) return response.error();
  if (response->status < 200 || response->status > 299) {
    return make_error("Download request failed with status: " + std::to_string(response->status));
  }
  // The body is a member of a local, which return does not move by itself; without std::move the
  // whole package would be copied.
  return std::move(response->body);
}

UpdateOutcome offer_restart(UpdateServices services, std::stop_token stop) {
  if (services.dialogs.ask_yes_no(kRestartTitle, kRestartText, std::move(stop)) !=
      platform::DialogAnswer::kYes) {
    return UpdateOutcome::kRestartDeclined;
  }
  return UpdateOutcome::kRestartAccepted;
}

void log_failure(const Error& error) {
  // Never shown to the user; the next start simply tries again.
  std::cerr << "ulmaren: update: " << error.message;
  if (!error.cause.empty()) std::cerr << " (" << error.cause << ")";
  std::cerr << '\n';
}

}  // namespace

LauncherAfterClosing::LauncherAfterClosing(platform::InstallerLauncher& launcher, std::function<void()> close,
                                           std::shared_future<void> closed, std::stop_token stop)
    : launcher_(launcher), close_(std::move(close)), closed_(std::move(closed)), stop_(std::move(stop)) {}

std::error_code LauncherAfterClosing::start(const std::string& program, const std::vector<std::string>& args) {
  if (!close_first()) return std::make_error_code(std::errc::operation_canceled);
  return launcher_.start(program, args);
}

platform::ProcessExit LauncherAfterClosing::run(const std::string& program, const std::vector<std::string>& args) {
  if (!close_first()) return {std::make_error_code(std::errc::operation_canceled), -1};
  return launcher_.run(program, args);
}

platform::ProcessExit LauncherAfterClosing::start_and_wait(const std::string& program,
                                                          const std::vector<std::string>& args) {
  if (!close_first()) return {std::make_error_code(std::errc::operation_canceled), -1};
  return launcher_.start_and_wait(program, args);
}

// Decides at the first start and repeats that answer afterwards. The answer has to be stored
// because finish() requests a stop before it fulfils the promise: once the wait is over stop_ is
// already set, and asking it again would refuse the second program of the same installation.
bool LauncherAfterClosing::close_first() {
  if (asked_) return made_way_;
  asked_ = true;
  // Closed before the update asked: the member ended the program, and the
  // update with it.
  made_way_ = !stop_.stop_requested();
  if (!made_way_) return false;
  close_();
  closed_.wait();
  return true;
}

UpdateConfig config_from_build(const ProgramUpdateSettings& program, std::vector<std::string> program_args) {
  UpdateConfig config;
  config.endpoint_template = std::string(program.endpoint);
  config.current_version = std::string(program.version);
  config.public_key = std::string(program.public_key);
  config.product_name = std::string(settings::kProductName);
  config.http.user_agent = std::string(settings::kProductName) + "/" + std::string(program.version);
  // Whether plain HTTP is allowed follows from the built-in endpoint, not from anything the server
  // answers.
  config.http.allow_plain_http = is_plain_http(config.endpoint_template);
  config.program.executable = platform::current_executable();
  config.program.args = std::move(program_args);
  // getenv gives null for an unset variable, which must not be assigned as text; system_root then
  // keeps its default.
  if (const char* root = std::getenv("SYSTEMROOT")) config.program.system_root = root;
  std::error_code no_temp;
  config.temp_parent = std::filesystem::temp_directory_path(no_temp);
  return config;
}

Result<UpdateOutcome> run_update(const UpdateConfig& config, UpdateServices services,
                                std::stop_token stop) {
  // Read before any request is made, so an unreadable version of our own fails without touching
  // the network.
  auto current = parse_version(config.current_version);
  if (!current) return make_error("invalid current version", current.error().message);

  HttpClient http(config.http);
  auto manifest = fetch_manifest(config, http, stop);
  if (!manifest) return manifest.error();
  if (!manifest->has_value()) return UpdateOutcome::kNoUpdate;
  const Manifest& offer = **manifest;
  // Equal counts as up to date, and build metadata is ignored: 1.2.0+5 is not offered to 1.2.0,
  // nor is 1.2.0-rc.1, which ranks below it.
  if (compare_precedence(offer.version, *current) <= 0) return UpdateOutcome::kUpToDate;

  auto answer = services.dialogs.ask_yes_no(
      offer_title(config.product_name),
      offer_text(config.product_name, offer.version_text, config.current_version, offer.notes),
      stop);
  if (answer != platform::DialogAnswer::kYes) return UpdateOutcome::kDeclined;

  auto package = download(offer, config, http, stop);
  if (!package) return package.error();
  // The signature is checked over the complete package before its kind is detected or anything is
  // installed, so no later step sees bytes that failed the check. Keep this order.
  if (auto verified = minisign::verify_detached(config.public_key, offer.signature, *package);
      !verified) {
    return verified.error();
  }
  auto kind = detect_package_kind(*package);
  if (!kind) return kind.error();

  InstallRequest request{*kind, *package, offer.with_elevated_task, config.program,
                         config.temp_parent};
  auto installed = install(request, services.launcher);
  if (!installed) return installed.error();
  // A started installer brings up the new version itself; only the other outcome needs the user's
  // consent to a restart.
  if (*installed == InstallOutcome::kInstallerStarted) return UpdateOutcome::kInstallerStarted;
  return offer_restart(services, stop);
}

Result<void> start_new_instance(const ProgramInfo& program, platform::InstallerLauncher& launcher) {
  const std::string executable = utf8_of(program.executable);
  if (auto error = launcher.start(executable, program.args)) {
    return make_error(error.message(), "restarting " + executable);
  }
  return {};
}

BackgroundUpdate::BackgroundUpdate(UpdateConfig config, std::unique_ptr<platform::Dialogs> dialogs,
                                   std::unique_ptr<platform::InstallerLauncher> launcher,
                                   std::function<void(int)> end_program)
    : dialogs_(std::move(dialogs)), launcher_(std::move(launcher)) {
  // The thread uses the other members through `this`, so it is started in the body, once they are
  // all initialised. The future is taken here, on the constructing thread, before the new thread
  // can need it.
  thread_ = std::jthread([this, config = std::move(config), end_program = std::move(end_program),
                          closed = closed_.get_future().share()](std::stop_token stop) {
    InstallerThroughWaiter waiting(*launcher_, config.program, config.temp_parent);
    // The closing launcher is the outer one: the window is gone before the waiter is copied or any
    // program starts. Both launchers live on this thread's stack and last as long as run_update
    // needs them.
    LauncherAfterClosing launcher(waiting, [&end_program] { end_program(0); }, closed, stop);
    auto outcome = run_update(config, UpdateServices{*dialogs_, launcher}, stop);
    if (!outcome) {
      log_failure(outcome.error());
      // The window closed for an installer that did not start.
      if (launcher.made_way()) restart_program_ = config.program;
      return;
    }
    // A stop request here means that the window was closed in the meantime, so a restart accepted
    // just before is dropped.
    if (*outcome == UpdateOutcome::kRestartAccepted && !stop.stop_requested()) {
      restart_program_ = config.program;
      end_program(0);
    }
  });
}

void BackgroundUpdate::let_installer_start() {
  // finish() and the destructor both come here, and a second set_value() on the same promise would
  // throw.
  if (closed_told_) return;
  closed_told_ = true;
  closed_.set_value();
}

void BackgroundUpdate::finish() {
  // The stop has to come before the promise is fulfilled. In the other order, a thread arriving at
  // its first start in between would see no stop, find the wait already over and start the
  // installer although the user had closed the window.
  thread_.request_stop();
  let_installer_start();
  // After the join the update thread can no longer write restart_program_, so it is read below
  // without a lock.
  if (thread_.joinable()) thread_.join();
  if (!restart_program_) return;
  const ProgramInfo program = std::move(*restart_program_);
  // Moving out of an optional leaves it engaged; the reset keeps a second finish() from starting
  // another instance.
  restart_program_.reset();
  if (auto started = start_new_instance(program, *launcher_); !started) log_failure(started.error());
}

// Ends the attempt like finish() but starts no new instance. The promise must be fulfilled before
// the join, because a thread waiting in close_first() is not woken by the stop request and the
// join would hang.
BackgroundUpdate::~BackgroundUpdate() {
  thread_.request_stop();
  let_installer_start();
  if (thread_.joinable()) thread_.join();
}

}  // namespace ulmaren::update
