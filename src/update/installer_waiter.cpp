/*
 * Has msiexec watched by a copy of the running program, which can start the installed one again
 * after a failure. In the program being updated, InstallerThroughWaiter::start copies the
 * executable to a temporary folder and starts the copy with the command line from
 * installer_waiter_args. In the copy, read_installer_waiter_args takes that line apart and
 * run_installer_waiter acts on it. Builder and reader share one argument order, so a change to one
 * needs the same change in the other.
 */
#include "update/installer_waiter.hpp"

#include <charconv>
#include <iostream>

#include "common/path_text.hpp"
#include "platform/command_line.hpp"
#include "update/temp_dir.hpp"

namespace ulmaren::update {
namespace {

// msiexec's statuses that leave the new version installed and started.
constexpr int kSuccess = 0;
constexpr int kSuccessRebootRequired = 3010;
constexpr int kSuccessRebootInitiated = 1641;

// Accepts only a decimal number from end to end: an empty text, a sign, an overflow or a tail as
// in "3x" gives nullopt.
std::optional<std::size_t> count_of(const std::string& text) {
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return count;
}

}  // namespace

std::vector<std::string> installer_waiter_args(const ProgramInfo& program,
                                               const std::string& installer,
                                               const std::vector<std::string>& installer_args) {
  std::vector<std::string> args = {std::string(kInstallerWaiterFlag), utf8_of(program.executable),
                                   std::to_string(program.args.size())};
  // The count before these arguments marks their end, since they may hold any text. With arguments
  // a and b the installer lands at index 5.
  args.insert(args.end(), program.args.begin(), program.args.end());
  args.push_back(installer);
  args.insert(args.end(), installer_args.begin(), installer_args.end());
  return args;
}

std::optional<InstallerWaiterRequest> read_installer_waiter_args(
    const std::vector<std::string>& args) {
  // Flag, program, count and installer are the minimum. Checking this first keeps size() - 4 below
  // from wrapping around; of 7 arguments, at most 3 can be the program's.
  if (args.size() < 4 || args[0] != kInstallerWaiterFlag) return std::nullopt;
  const auto count = count_of(args[2]);
  if (!count || *count > args.size() - 4) return std::nullopt;
  const auto program_args = args.begin() + 3;
  const auto installer = program_args + static_cast<std::ptrdiff_t>(*count);
  return InstallerWaiterRequest{
      path_from_utf8(args[1]), {program_args, installer}, *installer, {installer + 1, args.end()}};
}

bool installation_succeeded(int exit_code) {
  return exit_code == kSuccess || exit_code == kSuccessRebootRequired ||
         exit_code == kSuccessRebootInitiated;
}

int run_installer_waiter(const InstallerWaiterRequest& request,
                         platform::InstallerLauncher& launcher) {
  const auto installed = launcher.start_and_wait(request.installer, request.installer_args);
  if (!installed.error && installation_succeeded(installed.exit_code)) return installed.exit_code;
  if (installed.error) {
    std::cerr << "ulmaren: update: " << installed.error.message() << " (starting "
              << request.installer << ")\n";
  } else {
    std::cerr << "ulmaren: update: the installer ended with status " << installed.exit_code << "\n";
  }
  // Reached when the installer did not start or ended with a status such as 1602, a cancelled
  // installation. A failed restart is only logged; the returned status still describes the
  // installer.
  const std::string program = utf8_of(request.program);
  if (auto error = launcher.start(program, request.program_args)) {
    std::cerr << "ulmaren: update: " << error.message() << " (restarting " << program << ")\n";
  }
  return installed.error ? 1 : installed.exit_code;
}

InstallerThroughWaiter::InstallerThroughWaiter(platform::InstallerLauncher& launcher,
                                               ProgramInfo program,
                                               std::filesystem::path temp_parent)
    : launcher_(launcher), program_(std::move(program)), temp_parent_(std::move(temp_parent)) {}

std::error_code InstallerThroughWaiter::start(const std::string& program,
                                              const std::vector<std::string>& args) {
  if (!platform::is_msiexec(program)) return launcher_.start(program, args);
  auto folder = TempDir::create(temp_parent_);
  std::error_code copied;
  std::filesystem::path waiter;
  if (folder) {
    waiter = folder->path() / program_.executable.filename();
    std::filesystem::copy_file(program_.executable, waiter, copied);
  }
  if (!folder || copied) {
    std::cerr << "ulmaren: update: no waiter for the installer: "
              << (folder ? copied.message() : folder.error().message) << '\n';
    return launcher_.start(program, args);
  }
  if (auto error = launcher_.start(utf8_of(waiter), installer_waiter_args(program_, program, args)))
    return error;
  // The copy now runs from this folder, which must outlive this call. On the returns above,
  // TempDir removes the folder and the copy.
  folder->keep();
  return {};
}

}  // namespace ulmaren::update
