#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/installer_launcher.hpp"
#include "update/package.hpp"
#include "common/result.hpp"

namespace ulmaren::update {

// The running program, as the installer and a restart need it.
struct ProgramInfo {
  std::filesystem::path executable;
  std::vector<std::string> args;           // the arguments it was started with (argv[1..])
  std::optional<std::string> system_root;  // %SYSTEMROOT%, where msiexec lives
};

// This program installs in passive mode with no extra installer arguments.
inline const std::vector<std::string> kExeModeOptions = {"/P", "/R", "/NS"};
inline constexpr std::string_view kMsiModeOption = "/passive";
inline const std::vector<std::string> kExtraInstallerArgs = {};

// LAUNCHAPPARGS="…": the program's arguments as one command line, put inside
// an installer property whose own quotes are doubled, so msiexec's property
// parser hands the installer the command line and that gives back the
// original arguments.
std::string launch_app_args_property(const std::vector<std::string>& program_args);

std::vector<std::string> exe_installer_args(const std::vector<std::string>& program_args);
std::string msiexec_path(const std::optional<std::string>& system_root);
std::vector<std::string> msiexec_args(const std::string& package,
                                     const std::vector<std::string>& program_args);

// "Update <program file name without .exe> - Skip UAC".
std::string elevated_task_name(const std::filesystem::path& executable);
// Where that task expects the package: "<program>.msi" beside the temporary
// directory.
std::filesystem::path elevated_task_package_path(const std::filesystem::path& temp_dir,
                                              const std::filesystem::path& executable);

enum class InstallOutcome {
  kInstallerStarted,  // the program must now end with exit status 0
  kNoInstaller,       // an archive without an installer: offer a restart
};

struct InstallRequest {
  PackageKind kind;
  std::string_view package;  // the verified bytes
  bool with_elevated_task = false;
  ProgramInfo program;
  // Where the temporary directory goes; empty when the system names none,
  // which fails the update instead of ending the program.
  std::filesystem::path temp_parent;
};

// Writes the package out (a ZIP is extracted into a new temporary directory)
// and starts its installer. The temporary directory stays when an installer
// was started and is removed otherwise.
Result<InstallOutcome> install(const InstallRequest& request,
                               platform::InstallerLauncher& launcher);

}  // namespace ulmaren::update
