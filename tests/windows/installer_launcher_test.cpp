// The installer start, run for real under Wine: the started program receives
// exactly the argument vector it was given, as its C runtime splits its
// command line (the recorder writes what CommandLineToArgvW gives it).

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/installer_launcher.hpp"
#include "platform/update_files.hpp"
#include "scratch_folder.hpp"

namespace ulmaren::platform {
namespace {

namespace fs = std::filesystem;
using windows_test::read_file;
using windows_test::ScratchFolder;

// Built beside this test.
fs::path recorder() { return current_executable().parent_path() / "ulmaren_argv_recorder.exe"; }

// Starts `program` through the launcher and waits for what it recorded.
std::optional<std::vector<std::string>> recorded_start(InstallerLauncher& launcher, const fs::path& program,
                                                       const std::vector<std::string>& args, const fs::path& record) {
  ::SetEnvironmentVariableW(L"ULMAREN_ARGV_RECORD", record.c_str());
  if (auto error = launcher.start(program.string(), args)) {
    ADD_FAILURE() << "start failed: " << error.message();
    return std::nullopt;
  }
  // Not waited for by the launcher; a slow machine may take a while. Under
  // Wine the renamed file can be seen a moment before it can be opened (the
  // recorder's handle still holds it), so it is read until it parses.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (fs::exists(record)) {
      const auto parsed = nlohmann::json::parse(read_file(record), nullptr, /*allow_exceptions=*/false);
      if (!parsed.is_discarded()) return parsed.get<std::vector<std::string>>();
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

const std::vector<std::vector<std::string>> kVectors = {
    {},
    {"/P", "/R", "/NS", "/UPDATE", "/ARGS"},
    {"/P", "/R", "/NS", "/UPDATE", "/ARGS", "--profile", "C:\\Users\\Анна Ли\\AppData\\Local\\ulmaren"},
    {"", "a b", "say \"hi\"", "trailing\\", "C:\\dir with space\\", "back\\\"slash", "tab\there"},
    {"\\\\server\\share\\", "\"", "\\\\\"", "ünïcödé 🎤", "--flag=a \"b\" c"},
};

TEST(InstallerLauncher, StartedProgramGetsExactlyTheArguments) {
  ScratchFolder scratch;
  auto launcher = make_installer_launcher();
  int n = 0;
  for (const auto& args : kVectors) {
    const fs::path record = scratch.path() / ("record-" + std::to_string(n++) + ".json");
    const auto received = recorded_start(*launcher, recorder(), args, record);
    ASSERT_TRUE(received.has_value()) << "the recorder never wrote " << record.string();
    EXPECT_EQ(*received, args);
  }
}

TEST(InstallerLauncher, ProgramInAFolderWithBlanksRestartsWithItsArguments) {
  // A restart starts the program's own file again, wherever the user put it.
  ScratchFolder scratch;
  const fs::path folder = scratch.path() / "Program Files" / "Ulmaren (x64)";
  fs::create_directories(folder);
  const fs::path copy = folder / "ulmaren test.exe";
  fs::copy_file(recorder(), copy);
  auto launcher = make_installer_launcher();
  const std::vector<std::string> args = {"--profile", "a b"};
  const auto received = recorded_start(*launcher, copy, args, scratch.path() / "restart.json");
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, args);
}

TEST(InstallerLauncher, RunWaitsAndReportsTheExitStatus) {
  ScratchFolder scratch;
  ::SetEnvironmentVariableW(L"ULMAREN_ARGV_RECORD", (scratch.path() / "run.json").c_str());
  auto launcher = make_installer_launcher();
  const std::vector<std::string> args = {"/QUERY", "/TN", "Update ulmaren - Skip UAC"};
  const auto exit = launcher->run(recorder().string(), args);
  ASSERT_FALSE(exit.error) << exit.error.message();
  EXPECT_EQ(exit.exit_code, 3);
  // Waited for: the record is there as soon as run() returns.
  EXPECT_EQ(nlohmann::json::parse(read_file(scratch.path() / "run.json")).get<std::vector<std::string>>(), args);
}

TEST(InstallerLauncher, MissingProgramsAreErrors) {
  ScratchFolder scratch;
  auto launcher = make_installer_launcher();
  const auto missing = (scratch.path() / "no-such-installer.exe").string();
  EXPECT_TRUE(launcher->start(missing, {"/P"}));
  EXPECT_TRUE(launcher->run(missing, {}).error);
  // A bare name, with its extension or without (as "msiexec.exe" comes when
  // SYSTEMROOT is not set, and "schtasks"), is looked up in the system folder
  // only, not in the current one, whether run or started.
  fs::copy_file(recorder(), scratch.path() / "ulmaren-planted.exe");
  ::SetEnvironmentVariableW(L"ULMAREN_ARGV_RECORD", (scratch.path() / "planted.json").c_str());
  const auto previous = fs::current_path();
  fs::current_path(scratch.path());
  for (const std::string name : {"ulmaren-planted", "ulmaren-planted.exe"}) {
    EXPECT_TRUE(launcher->run(name, {}).error) << name << ": run from the current folder";
    EXPECT_TRUE(launcher->start(name, {})) << name << ": started from the current folder";
  }
  fs::current_path(previous);
}

}  // namespace
}  // namespace ulmaren::platform
