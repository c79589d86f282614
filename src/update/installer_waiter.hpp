#pragma once

// Once msiexec has started, the program has ended; an installation that then
// fails or is cancelled (another installation in progress, a downgrade
// refused, the member's Cancel) leaves the old version installed and nothing
// running. So msiexec is started by a waiter: a copy of this program, run in
// a mode of its own away from the installed files it would otherwise keep in
// use, which waits for msiexec and starts the installed program again, with
// the same arguments, unless the installation succeeded (the installer then
// starts the new version itself).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/installer_launcher.hpp"
#include "update/installer.hpp"

namespace ulmaren::update {

// The waiter's first argument; what follows is the program to start again
// with the number of its arguments and the arguments, then the installer and
// its arguments.
inline constexpr std::string_view kInstallerWaiterFlag = "--wait-for-installer";

struct InstallerWaiterRequest {
  std::filesystem::path program;
  std::vector<std::string> program_args;
  std::string installer;
  std::vector<std::string> installer_args;
};

std::vector<std::string> installer_waiter_args(const ProgramInfo& program,
                                               const std::string& installer,
                                               const std::vector<std::string>& installer_args);
// nullopt unless `args` (argv[1..]) are a waiter's.
std::optional<InstallerWaiterRequest> read_installer_waiter_args(
    const std::vector<std::string>& args);

// Whether msiexec's exit status leaves a program running: success, and
// success that asks for a restart of Windows (3010, 1641), after which the
// installer has started the new version.
bool installation_succeeded(int exit_code);

// The waiter's whole run: the installer, then the program again unless the
// installation succeeded. The exit status is the installer's.
int run_installer_waiter(const InstallerWaiterRequest& request,
                         platform::InstallerLauncher& launcher);

// Starts msiexec through the waiter, a copy of `program` in a new folder
// under `temp_parent`; every other program as `launcher` would. Without a
// copy (no temporary folder, a full disk) msiexec is started directly: the
// update goes on, only without its safety net.
class InstallerThroughWaiter final : public platform::InstallerLauncher {
 public:
  InstallerThroughWaiter(platform::InstallerLauncher& launcher, ProgramInfo program,
                         std::filesystem::path temp_parent);

  std::error_code start(const std::string& program, const std::vector<std::string>& args) override;
  platform::ProcessExit run(const std::string& program,
                            const std::vector<std::string>& args) override {
    return launcher_.run(program, args);
  }
  platform::ProcessExit start_and_wait(const std::string& program,
                                       const std::vector<std::string>& args) override {
    return launcher_.start_and_wait(program, args);
  }

 private:
  platform::InstallerLauncher& launcher_;
  const ProgramInfo program_;
  const std::filesystem::path temp_parent_;
};

}  // namespace ulmaren::update
