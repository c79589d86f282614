/*
 * Checks the detour that msiexec takes through a waiting copy of the program. The request is
 * packed into a flat argument list and read back, the waiter then runs the installer to its end
 * and starts the program again if that failed, and InstallerThroughWaiter puts the copy in place
 * and starts it. RecordingLauncher replaces the real process calls, so no installer runs here.
 */
#include "update/installer_waiter.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "support.hpp"

namespace ulmaren::update {
namespace {

namespace fs = std::filesystem;
using testing::RecordingLauncher;

const std::string kMsiexec = "C:\\Windows\\System32\\msiexec.exe";
// The last argument carries spaces and doubled quotes on purpose: it has to come through the
// packing as one unchanged element.
const std::vector<std::string> kMsiexecArgs = {"/i",
                                               "C:\\Temp\\u\\update.msi",
                                               "/passive",
                                               "/promptrestart",
                                               "AUTOLAUNCHAPP=True",
                                               "LAUNCHAPPARGS=\"--profile \"\"a b\"\"\""};

TEST(InstallerWaiter, ArgumentsComeBackAsTheyWent) {
  // The third list holds an empty string, a number, the waiter's own marker and an installer path.
  // It comes back intact only if the reader goes by the stored count and does not search for the
  // marker or the installer.
  const std::vector<std::vector<std::string>> program_args = {
      {},
      {"--profile", "a b"},
      {"", "3", "--wait-for-installer", kMsiexec, "/i"},
  };
  for (const auto& args : program_args) {
    const ProgramInfo program{
        "C:\\Users\\Анна\\AppData\\Local\\Programs\\Ulmaren\\ulmaren.exe", args, {}};
    const auto request =
        read_installer_waiter_args(installer_waiter_args(program, kMsiexec, kMsiexecArgs));
    // Fatal, because the checks below dereference the optional.
    ASSERT_TRUE(request.has_value()) << args.size();
    EXPECT_EQ(request->program, program.executable);
    EXPECT_EQ(request->program_args, args);
    EXPECT_EQ(request->installer, kMsiexec);
    EXPECT_EQ(request->installer_args, kMsiexecArgs);
  }
}

TEST(InstallerWaiter, OtherArgumentsAreNoWaitersOwn) {
  // The accepted order is marker, program, count, that many program arguments, installer,
  // installer arguments. With the count 2 followed by "a" and "msiexec.exe", both are taken as
  // program arguments and no installer is left. In the last list the marker is present but not
  // first, which is refused too.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--profile", "a b"},
      {"--wait-for-installer"},
      {"--wait-for-installer", "ulmaren.exe", "0"},                 // no installer
      {"--wait-for-installer", "ulmaren.exe", "x", "msiexec.exe"},  // not a count
      {"--wait-for-installer", "ulmaren.exe", "-1", "msiexec.exe"},
      {"--wait-for-installer", "ulmaren.exe", "2", "a",
       "msiexec.exe"},  // the count runs past the installer
      {"x", "--wait-for-installer", "ulmaren.exe", "0", "msiexec.exe"},
  };
  for (const auto& args : cases) {
    EXPECT_FALSE(read_installer_waiter_args(args).has_value()) << ::testing::PrintToString(args);
  }
}

// msiexec's statuses: success, success asking for a restart of Windows, the
// member's Cancel, a fatal error, another installation in progress, another
// version installed; and an installer that could not be started at all.
TEST(InstallerWaiter, StartsTheProgramAgainUnlessTheInstallationSucceeded) {
  struct Case {
    int exit_code;
    std::error_code error;
    bool restarted;
  } cases[] = {
      {0, {}, false},
      {3010, {}, false},
      {1641, {}, false},
      {1602, {}, true},
      {1603, {}, true},
      {1618, {}, true},
      {1638, {}, true},
      {1, {}, true},
      {-1, std::make_error_code(std::errc::no_such_file_or_directory), true},
  };
  for (const auto& c : cases) {
    RecordingLauncher launcher;
    // Scripts the result of start_and_wait(). The program's restart goes through start() instead,
    // so the two land in different vectors and cannot be confused.
    launcher.waited_exit = {c.error, c.exit_code};
    const InstallerWaiterRequest request{
        "C:\\Programs\\Ulmaren\\ulmaren.exe", {"--profile", "a b"}, kMsiexec, kMsiexecArgs};
    run_installer_waiter(request, launcher);
    ASSERT_EQ(launcher.waited.size(), 1u) << c.exit_code;
    EXPECT_EQ(launcher.waited[0], (RecordingLauncher::Call{kMsiexec, kMsiexecArgs})) << c.exit_code;
    if (c.restarted) {
      ASSERT_EQ(launcher.started.size(), 1u) << c.exit_code;
      EXPECT_EQ(launcher.started[0], (RecordingLauncher::Call{"C:\\Programs\\Ulmaren\\ulmaren.exe",
                                                              {"--profile", "a b"}}))
          << c.exit_code;
    } else {
      EXPECT_TRUE(launcher.started.empty()) << c.exit_code;
    }
  }
}

TEST(InstallerWaiter, MsiexecIsStartedThroughACopyOfTheProgram) {
  testing::ScratchDir work;
  const fs::path program = work.path() / "installed" / "ulmaren.exe";
  fs::create_directories(program.parent_path());
  testing::write_file(program, "the program");
  fs::create_directories(work.path() / "temp");
  RecordingLauncher launcher;
  // One launcher records all three starts below, so they are found at indexes 0, 1 and 2 in call
  // order.
  InstallerThroughWaiter waiting(launcher, {program, {"--profile", "a b"}, {}},
                                 work.path() / "temp");

  ASSERT_FALSE(waiting.start(kMsiexec, kMsiexecArgs));
  ASSERT_EQ(launcher.started.size(), 1u);
  const fs::path waiter = launcher.started[0].program;
  // Windows does not let a running executable be overwritten, and the waiter is still running
  // while msiexec works, so it must not run from the installed file.
  EXPECT_NE(waiter, program);
  EXPECT_EQ(waiter.parent_path().parent_path(), work.path() / "temp") << "in a folder of its own";
  EXPECT_EQ(testing::readFile(waiter), "the program");
  EXPECT_EQ(launcher.started[0].args,
            installer_waiter_args({program, {"--profile", "a b"}, {}}, kMsiexec, kMsiexecArgs));

  // Every other program is started as it was, and so is msiexec when the
  // program cannot be copied.
  ASSERT_FALSE(waiting.start("C:\\Temp\\u\\update.exe", {"/P"}));
  EXPECT_EQ(launcher.started[1], (RecordingLauncher::Call{"C:\\Temp\\u\\update.exe", {"/P"}}));
  // With its source gone the copy fails, which forces the direct start of msiexec.
  fs::remove(program);
  ASSERT_FALSE(waiting.start(kMsiexec, kMsiexecArgs));
  EXPECT_EQ(launcher.started[2], (RecordingLauncher::Call{kMsiexec, kMsiexecArgs}));
}

}  // namespace
}  // namespace ulmaren::update
