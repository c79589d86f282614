#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace ulmaren::platform {

struct ProcessExit {
  std::error_code error;  // set when the program could not be run at all
  int exit_code = -1;
};

// Starts the programs an update needs: the installer (or the program itself
// again) and the helper that asks for an elevated task.
//
// `args` are the arguments exactly as the started program must receive them,
// one element per argument. A Windows backend turns them into a command line
// with the quoting the receiving program parses: the C runtime's rules for
// an executable installer and for the program itself, and the tokens as they
// stand for msiexec, which parses its own command line (its
// LAUNCHAPPARGS="..." argument already carries msiexec's quoting).
class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;

  // Starts `program` shown normally and does not wait for it. The error is
  // the system's reason when it cannot be started.
  virtual std::error_code start(const std::string& program,
                                const std::vector<std::string>& args) = 0;

  // Runs `program` without a window and waits for its exit status.
  virtual ProcessExit run(const std::string& program, const std::vector<std::string>& args) = 0;

  // Starts `program` as start() does, shown normally, and waits for its exit
  // status.
  virtual ProcessExit start_and_wait(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The launcher of the platform this build runs on.
std::unique_ptr<InstallerLauncher> make_installer_launcher();

}  // namespace ulmaren::platform
