#include <vector>

#include "platform/installer_launcher.hpp"
#include "platform/linux/child_process.hpp"

namespace ulmaren::platform {
namespace {

std::vector<std::string> command_of(const std::string& program,
                                   const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Here a Windows installer (or msiexec, or schtasks) finds nothing to run
// it, and the update ends as one whose installer cannot be started.
class ProcessInstallerLauncher final : public InstallerLauncher {
 public:
  std::error_code start(const std::string& program, const std::vector<std::string>& args) override {
    return linux_backend::start_detached(command_of(program, args));
  }

  ProcessExit run(const std::string& program, const std::vector<std::string>& args) override {
    return linux_backend::run_and_wait(command_of(program, args), /*quiet=*/true);
  }

  ProcessExit start_and_wait(const std::string& program, const std::vector<std::string>& args) override {
    return linux_backend::run_and_wait(command_of(program, args), /*quiet=*/false);
  }
};

}  // namespace

std::unique_ptr<InstallerLauncher> make_installer_launcher() {
  return std::make_unique<ProcessInstallerLauncher>();
}

}  // namespace ulmaren::platform
