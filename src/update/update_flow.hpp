#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/dialogs.hpp"
#include "platform/installer_launcher.hpp"
#include "update/http_client.hpp"
#include "update/installer.hpp"
#include "common/result.hpp"

namespace ulmaren::update {

struct UpdateConfig {
  std::string endpoint_template;
  std::string current_version;
  std::string public_key;  // base64 of the minisign public-key file
  std::string product_name;
  HttpOptions http;
  RequestLimits manifest_limits{1 << 20, std::chrono::seconds(30)};
  // Packages are held in memory until verified; this bounds that memory.
  RequestLimits package_limits{std::size_t{512} << 20, std::chrono::seconds(0)};
  ProgramInfo program;
  // Empty when the system names no usable temporary folder: the update then
  // fails, silently, and the program goes on.
  std::filesystem::path temp_parent;
};

// What main.cpp compiles in from ulmaren/update_settings.hpp: which version
// this program is, where it asks for a newer one, and the key that one must
// be signed with (the standard base64 of a minisign public-key file).
struct ProgramUpdateSettings {
  std::string_view version;
  std::string_view endpoint;
  std::string_view public_key;
};

// The program's update settings with the build's, the running executable,
// its arguments and SYSTEMROOT.
UpdateConfig config_from_build(const ProgramUpdateSettings& program, std::vector<std::string> program_args);

enum class UpdateOutcome {
  kNoUpdate,          // the endpoint answered 204
  kUpToDate,          // the offered version is not newer
  kDeclined,          // No in the offer dialog (or no dialog could be shown)
  kInstallerStarted,  // the program must end now with exit status 0
  kRestartAccepted,   // this instance must end with status 0, then start a new one
  kRestartDeclined,   // an archive without installer, and No to the restart
};

struct UpdateServices {
  platform::Dialogs& dialogs;
  platform::InstallerLauncher& launcher;
};

// One update attempt, start to end. Every failure comes back as an Error and
// has shown nothing to the user.
Result<UpdateOutcome> run_update(const UpdateConfig& config, UpdateServices services,
                                std::stop_token stop = {});

// Starts the program again after a restart was accepted. Only once the old
// window has closed and its web view has exited: the new instance needs the
// profile they hold.
Result<void> start_new_instance(const ProgramInfo& program, platform::InstallerLauncher& launcher);

// The launcher an attempt on its own thread uses: before the first program
// it starts (the installer, or schtasks, whose task runs the installer) it
// asks the program to close with `close` and waits for `closed`, since the
// installer replaces the program's files. A program closed already when
// that first start comes (`stop` requested: the member closed the window
// during the download) starts nothing, that start and every later one
// failing with operation_canceled: closing the window ends the update.
class LauncherAfterClosing final : public platform::InstallerLauncher {
 public:
  LauncherAfterClosing(platform::InstallerLauncher& launcher, std::function<void()> close,
                       std::shared_future<void> closed, std::stop_token stop);

  std::error_code start(const std::string& program, const std::vector<std::string>& args) override;
  platform::ProcessExit run(const std::string& program, const std::vector<std::string>& args) override;
  platform::ProcessExit start_and_wait(const std::string& program, const std::vector<std::string>& args) override;

  // Whether the program closed for the update: if the installer then fails
  // to start, the program starts again as it was.
  bool made_way() const { return made_way_; }

 private:
  bool close_first();

  platform::InstallerLauncher& launcher_;
  std::function<void()> close_;
  std::shared_future<void> closed_;
  std::stop_token stop_;
  bool asked_ = false;
  bool made_way_ = false;
};

// Runs one attempt on its own thread, logs a failure to standard error and
// calls `end_program(0)` when the program has to make way for the installer
// or a new instance; `end_program` runs on the update thread and must only
// ask the main thread to end (closing the window), never destroy this
// object. finish() and the destructor stop a transfer or a dialog still open
// and wait for the thread, so closing the window never waits on the network.
//
// The installer replaces the program's files and starts the new version,
// which needs the profile: it must find this program gone. So the installer
// (and the elevated task) is started only once the window has closed and
// finish() has been called; the program then ends at once. If it cannot be
// started after all, the program starts again as it was.
class BackgroundUpdate {
 public:
  BackgroundUpdate(UpdateConfig config, std::unique_ptr<platform::Dialogs> dialogs,
                   std::unique_ptr<platform::InstallerLauncher> launcher,
                   std::function<void(int)> end_program);
  BackgroundUpdate(const BackgroundUpdate&) = delete;
  BackgroundUpdate& operator=(const BackgroundUpdate&) = delete;
  ~BackgroundUpdate();

  // Ends the attempt and, if the user accepted a restart, starts the new
  // instance. Call it once the window has closed, its web view has exited
  // and the profile is free.
  void finish();

 private:
  void let_installer_start();

  std::unique_ptr<platform::Dialogs> dialogs_;
  std::unique_ptr<platform::InstallerLauncher> launcher_;
  std::optional<ProgramInfo> restart_program_;  // written by the thread, read after it ended
  std::promise<void> closed_;                   // the window has closed: the installer may start
  bool closed_told_ = false;
  std::jthread thread_;
};

}  // namespace ulmaren::update
