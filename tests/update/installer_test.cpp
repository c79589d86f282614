/*
 * Checks how a downloaded package is handed to its installer, from the quoting of single arguments
 * up to whole install() runs. Two small parsers undo the two layers of quoting, so the expected
 * strings are confirmed by parsing them back as well as by comparison. The install() tests use a
 * launcher that records calls and plays back preset results, and they keep their files under a
 * scratch directory. They then compare the recorded calls with what is left on disk.
 */
#include "update/installer.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "platform/command_line.hpp"
#include "support.hpp"

namespace ulmaren::update {
namespace {

namespace fs = std::filesystem;
using testing::RecordingLauncher;

// What the C runtime's CommandLineToArgvW makes of a command line; written
// here from its documented rules so the quoting is checked independently.
std::vector<std::string> parseWindowsCommandLine(const std::string& line) {
  // Each pass of the outer loop skips blanks and reads one argument. A blank ends the argument
  // only outside quotes, so an unclosed quote runs to the end of the line.
  std::vector<std::string> args;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Tested after the blanks are skipped, so trailing blanks do not add an empty argument.
    if (i >= line.size()) return args;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      // Backslashes are counted before they are copied, because their meaning depends on whether a
      // quote follows the run.
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        // Before a quote, each pair stands for one backslash and an odd one left over makes the
        // quote literal. Three backslashes and a quote give one backslash and a quote character;
        // two and a quote give one backslash, and the quote opens or closes quoting.
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
          ++i;
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          // Quoting stays on after the pair, so a blank that follows still belongs to the
          // argument.
          arg += '"';  // "" inside quotes
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    // Pushed even when empty, which is how a bare pair of quotes becomes an empty argument.
    args.push_back(arg);
  }
}

// What Windows Installer's property parser makes of PROPERTY="value": the
// quotes delimit the value and "" inside stands for one quote.
std::optional<std::string> parseInstallerProperty(const std::string& token,
                                                  const std::string& name) {
  // The opening quote is part of the prefix, so a value without quotes is refused by the same test
  // as a wrong name.
  std::string prefix = name + "=\"";
  if (token.rfind(prefix, 0) != 0) return std::nullopt;
  std::string value;
  for (std::size_t i = prefix.size(); i < token.size(); ++i) {
    if (token[i] != '"') {
      value += token[i];
    } else if (i + 1 < token.size() && token[i + 1] == '"') {
      value += '"';
      ++i;
    } else {
      // A single quote closes the value and must be the last character; text behind it makes the
      // whole token invalid.
      return i + 1 == token.size() ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  return std::nullopt;  // unterminated
}

TEST(InstallerArgsTest, WindowsQuotingRoundTrips) {
  struct Case {
    std::string arg;
    std::string quoted;
  } cases[] = {
      {"--minimized", "--minimized"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Program Files\\Ulmaren\\", "\"C:\\Program Files\\Ulmaren\\\\\""},
      {"C:\\no\\space\\", "C:\\no\\space\\"},
      {"back\\\"slash", "\"back\\\\\\\"slash\""},
      {"tab\there", "\"tab\there\""},
      {"ünïcödé", "ünïcödé"},
  };
  // The exact spelling is compared as well as the round trip, since needless quotes would also
  // parse back correctly. The folder with a blank is quoted, so its last backslash is doubled to
  // keep it from escaping the closing quote. The path without a blank stays as it is.
  for (const auto& c : cases) {
    EXPECT_EQ(platform::quote_windows_argument(c.arg), c.quoted) << c.arg;
    EXPECT_EQ(parseWindowsCommandLine(platform::quote_windows_argument(c.arg)), std::vector<std::string>{c.arg})
        << c.arg;
  }
}

// Two layers are applied: the arguments are quoted for Windows and joined by blanks, then each
// quote in the result is doubled for the property. So --profile and a b become --profile "a b",
// and then LAUNCHAPPARGS="--profile ""a b""".
TEST(InstallerArgsTest, LaunchAppArgsSurviveTheInstallerParser) {
  struct Case {
    std::vector<std::string> args;
    std::string property;
  } cases[] = {
      {{}, "LAUNCHAPPARGS=\"\""},
      {{"--minimized"}, "LAUNCHAPPARGS=\"--minimized\""},
      {{"--profile", "a b"}, "LAUNCHAPPARGS=\"--profile \"\"a b\"\"\""},
      {{"say \"hi\""}, "LAUNCHAPPARGS=\"\"\"say \\\"\"hi\\\"\"\"\"\""},
      {{"C:\\dir with space\\", "x"}, "LAUNCHAPPARGS=\"\"\"C:\\dir with space\\\\\"\" x\""},
      {{"", "\"", "\\\\\""}, "LAUNCHAPPARGS=\"\"\"\"\" \"\"\\\"\"\"\" \"\"\\\\\\\\\\\"\"\"\"\""},
  };
  for (const auto& c : cases) {
    std::string property = launch_app_args_property(c.args);
    EXPECT_EQ(property, c.property);
    // The layers come off in reverse order: the property first, then the command line inside it.
    // An empty list gives an empty value, which parses to no arguments.
    auto value = parseInstallerProperty(property, "LAUNCHAPPARGS");
    ASSERT_TRUE(value.has_value()) << property;
    EXPECT_EQ(parseWindowsCommandLine(*value), c.args) << property;
  }
}

TEST(InstallerArgsTest, MsiexecCommandLineKeepsItsOwnQuoting) {
  // A temporary folder under a user name with a blank: the package path must
  // stay one token, while the property keeps the quoting msiexec parses.
  const std::string package = "C:\\Users\\Anna Li\\AppData\\Local\\Temp\\ulmaren-update-1\\update.msi";
  // Only the package path gets outer quotes. The property token has blanks too, but it carries its
  // own quotes and must pass through unchanged.
  EXPECT_EQ(platform::msiexec_command_line(msiexec_args(package, {"--profile", "a b"})),
            "/i \"" + package + "\" /passive /promptrestart AUTOLAUNCHAPP=True "
            "LAUNCHAPPARGS=\"--profile \"\"a b\"\"\"");
  EXPECT_EQ(platform::msiexec_command_line({"/i", "C:\\Temp\\update.msi", "LAUNCHAPPARGS=\"\""}),
            "/i C:\\Temp\\update.msi LAUNCHAPPARGS=\"\"");

  // The last path component decides, in either case and with or without .exe. The last two rows
  // rule out a search anywhere in the path and a match on the ending alone.
  struct Case {
    std::string program;
    bool msiexec;
  } cases[] = {
      {"msiexec.exe", true},
      {"C:\\Windows\\System32\\msiexec.exe", true},
      {"C:\\WINDOWS\\system32\\MsiExec.EXE", true},
      {"msiexec", true},
      {"C:\\Temp\\update.exe", false},
      {"C:\\msiexec.exe.dir\\setup.exe", false},
      {"not-msiexec.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::is_msiexec(c.program), c.msiexec) << c.program;
}

TEST(InstallerArgsTest, PassiveModeVectors) {
  std::vector<std::string> program_args = {"--profile", "a b", "say \"hi\""};
  // An executable installer gets the program's arguments as separate entries after /ARGS, still
  // unquoted. The msi form below has to pack them into one property.
  EXPECT_EQ(exe_installer_args(program_args),
            (std::vector<std::string>{"/P", "/R", "/NS", "/UPDATE", "/ARGS", "--profile", "a b",
                                      "say \"hi\""}));
  EXPECT_EQ(exe_installer_args({}),
            (std::vector<std::string>{"/P", "/R", "/NS", "/UPDATE", "/ARGS"}));
  EXPECT_EQ(msiexec_args("C:\\Temp\\u\\update.msi", program_args),
            (std::vector<std::string>{
                "/i", "C:\\Temp\\u\\update.msi", "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
                "LAUNCHAPPARGS=\"--profile \"\"a b\"\" \"\"say \\\"\"hi\\\"\"\"\"\""}));
  EXPECT_EQ(msiexec_path(std::string("C:\\Windows")), "C:\\Windows\\System32\\msiexec.exe");
  EXPECT_EQ(msiexec_path(std::string("C:\\Windows\\")), "C:\\Windows\\System32\\msiexec.exe");
  // An unset root and an empty one both fall back to the bare name; joining an empty root would
  // give a path starting at a backslash.
  EXPECT_EQ(msiexec_path(std::nullopt), "msiexec.exe");
  EXPECT_EQ(msiexec_path(std::string()), "msiexec.exe");
  EXPECT_EQ(elevated_task_name("/opt/ulmaren/ulmaren.exe"), "Update ulmaren - Skip UAC");
  EXPECT_EQ(elevated_task_name("/opt/ulmaren/ulmaren"), "Update ulmaren - Skip UAC");
  // The package goes beside the temporary directory, under the program's name without .exe. That
  // path does not contain the directory's own varying name, so a task set up beforehand can refer
  // to it.
  EXPECT_EQ(elevated_task_package_path("/tmp/ulmaren-update-abc", "/opt/ulmaren/ulmaren.exe"),
            fs::path("/tmp/ulmaren.msi"));
}

// Supplies a request and a recording launcher for install(). The program's arguments include one
// with a blank, so lost quoting shows up in the recorded calls.
class InstallTest : public ::testing::Test {
 protected:
  InstallRequest request(PackageKind kind, const std::string& bytes, bool elevated = false) {
    // Kept in the fixture so that a test can compare the files it finds with package_ afterwards.
    package_ = bytes;
    InstallRequest r{kind, package_, elevated, program_, work_.path() / "temp"};
    fs::create_directories(r.temp_parent);
    return r;
  }

  testing::ScratchDir work_;
  std::string package_;
  ProgramInfo program_{
      "/opt/ulmaren/ulmaren.exe", {"--profile", "a b"}, std::string("C:\\Windows")};
  RecordingLauncher launcher_;
};

TEST_F(InstallTest, BareExecutableIsWrittenAndStarted) {
  std::string seen;
  // The file is read while the launcher is being asked to start it, which shows that the bytes
  // were on disk by then.
  launcher_.on_start = [&](const std::string& program, const std::vector<std::string>&) {
    seen = testing::readFile(program);
  };
  auto outcome = install(request(PackageKind::kExecutable, "MZ installer"), launcher_);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(*outcome, InstallOutcome::kInstallerStarted);
  ASSERT_EQ(launcher_.started.size(), 1u);
  EXPECT_EQ(fs::path(launcher_.started[0].program).extension(), ".exe");
  EXPECT_EQ(launcher_.started[0].args,
            (std::vector<std::string>{"/P", "/R", "/NS", "/UPDATE", "/ARGS", "--profile", "a b"}));
  EXPECT_EQ(seen, "MZ installer");
  EXPECT_TRUE(fs::exists(launcher_.started[0].program)) << "kept for the installer";
}

// A successful /QUERY is needed before /RUN is tried, and a failure of either falls back to
// msiexec. The caller sees kInstallerStarted in all four cases, so the recorded calls tell the
// routes apart.
TEST_F(InstallTest, ElevatedTask) {
  struct Case {
    const char* name;
    std::map<std::string, int> schtasks;  // exit status by first argument; missing: cannot run
    std::vector<RecordingLauncher::Call> ran;
    bool msiexec_started;
  } cases[] = {
      {"task found and run",
       {{"/QUERY", 0}, {"/RUN", 0}},
       {{"schtasks", {"/QUERY", "/TN", "Update ulmaren - Skip UAC"}},
        {"schtasks", {"/RUN", "/TN", "Update ulmaren - Skip UAC"}}},
       false},
      {"task not found",
       {{"/QUERY", 1}},
       {{"schtasks", {"/QUERY", "/TN", "Update ulmaren - Skip UAC"}}},
       true},
      {"schtasks missing",
       {},
       {{"schtasks", {"/QUERY", "/TN", "Update ulmaren - Skip UAC"}}},
       true},
      {"task found but fails to run",
       {{"/QUERY", 0}, {"/RUN", 1}},
       {{"schtasks", {"/QUERY", "/TN", "Update ulmaren - Skip UAC"}},
        {"schtasks", {"/RUN", "/TN", "Update ulmaren - Skip UAC"}}},
       true},
  };
  for (const auto& c : cases) {
    // A new launcher for each case keeps the calls of earlier cases out of the comparison.
    RecordingLauncher launcher;
    launcher.run_exit_codes = c.schtasks;
    auto r = request(PackageKind::kWindowsInstaller, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi", true);
    // The cases share one temp directory, and an ulmaren.msi left by an earlier case would make
    // the exists() check below true where the query failed.
    fs::remove_all(r.temp_parent);
    fs::create_directories(r.temp_parent);
    auto outcome = install(r, launcher);
    ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().message;
    EXPECT_EQ(*outcome, InstallOutcome::kInstallerStarted) << c.name;
    EXPECT_EQ(launcher.ran, c.ran) << c.name;
    fs::path moved = r.temp_parent / "ulmaren.msi";
    // The count comes first because at() throws when the key is absent, as in the case where
    // schtasks cannot run.
    bool query_ok = c.schtasks.count("/QUERY") && c.schtasks.at("/QUERY") == 0;
    EXPECT_EQ(fs::exists(moved), query_ok)
        << c.name << ": the package sits where the task expects it";
    if (query_ok) {
      EXPECT_EQ(testing::readFile(moved), package_) << c.name;
    }
    if (c.msiexec_started) {
      ASSERT_EQ(launcher.started.size(), 1u) << c.name;
      EXPECT_EQ(launcher.started[0].program, "C:\\Windows\\System32\\msiexec.exe") << c.name;
      const auto& args = launcher.started[0].args;
      ASSERT_EQ(args.size(), 6u) << c.name;
      EXPECT_EQ(args[0], "/i");
      EXPECT_EQ(fs::path(args[1]).extension(), ".msi");
      EXPECT_EQ(testing::readFile(args[1]), package_) << c.name;
      // After a good query the package already sits at the task's path, so when /RUN fails msiexec
      // must be given that path. Otherwise the package's place is not fixed, and only its
      // extension and content are checked.
      if (query_ok) {
        EXPECT_EQ(fs::path(args[1]), moved) << c.name;
      }
      EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
                (std::vector<std::string>{"/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
                                          "LAUNCHAPPARGS=\"--profile \"\"a b\"\"\""}))
          << c.name;
    } else {
      EXPECT_TRUE(launcher.started.empty()) << c.name;
    }
  }
}

TEST_F(InstallTest, WithoutTheFlagNoTaskIsTried) {
  // Both schtasks calls would succeed here, so an empty record shows that the flag alone keeps the
  // task from being tried.
  launcher_.run_exit_codes = {{"/QUERY", 0}, {"/RUN", 0}};
  // Cleared before request() puts program_ into the request, so the bare msiexec.exe is expected
  // below.
  program_.system_root.reset();
  auto outcome = install(
      request(PackageKind::kWindowsInstaller, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"), launcher_);
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(launcher_.ran.empty());
  ASSERT_EQ(launcher_.started.size(), 1u);
  EXPECT_EQ(launcher_.started[0].program, "msiexec.exe");
}

TEST_F(InstallTest, InstallerThatCannotStartFailsWithTheSystemsError) {
  launcher_.start_error = std::make_error_code(std::errc::permission_denied);
  auto r = request(PackageKind::kExecutable, "MZ");
  auto outcome = install(r, launcher_);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, std::make_error_code(std::errc::permission_denied).message());
  // Unlike a successful start, where the file has to outlive install(), a failed start leaves
  // nothing that needs it.
  EXPECT_TRUE(fs::is_empty(r.temp_parent)) << "the temporary directory is removed";
}

TEST_F(InstallTest, ArchiveWithOnlyATextFileInstallsNothing) {
  fs::path src = work_ / "src";
  fs::create_directories(src);
  testing::write_file(src / "notes.txt", "nothing to install");
  // Needs the zip command on the test machine. The entry is named relative to src, so the archive
  // holds notes.txt without a folder.
  ASSERT_EQ(testing::run({"zip", "-q", (work_ / "p.zip").string(), "notes.txt"}, src), 0);
  auto r = request(PackageKind::kZip, testing::readFile(work_ / "p.zip"));
  auto outcome = install(r, launcher_);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  // An archive without an installer is a successful result with its own value, so a caller that
  // tests only ok() cannot tell it from a started installer.
  EXPECT_EQ(*outcome, InstallOutcome::kNoInstaller);
  EXPECT_TRUE(launcher_.started.empty());
  EXPECT_TRUE(fs::is_empty(r.temp_parent));
}

}  // namespace
}  // namespace ulmaren::update
