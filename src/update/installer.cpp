/*
 * Puts an update package on disk and hands it to an installer that outlives this program.
 * install() creates a temporary directory, writes or unpacks the package there and passes the
 * installer it finds to start_installer, which launches an EXE directly and an MSI through a
 * scheduled task or msiexec. The TempDir object owns the directory throughout: each early return
 * deletes it, and only a call to keep() after a successful start leaves the files for the
 * installer to read. The remaining functions build the names and arguments for these launches.
 */
#include "update/installer.hpp"

#include <iostream>

#include "platform/command_line.hpp"
#include "platform/update_files.hpp"
#include "update/temp_dir.hpp"
#include "update/zip_archive.hpp"
#include "common/path_text.hpp"

namespace ulmaren::update {
namespace {

namespace fs = std::filesystem;

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  if (auto error = platform::write_new_file(path, bytes)) {
    return make_error("could not write " + utf8_of(path), error.message());
  }
  return {};
}

// The system's text becomes the message and the program's name the cause, the other way round from
// write_file.
Error cannot_start(const std::string& program, const std::error_code& error) {
  return make_error(error.message(), "starting " + program);
}

// A launch error counts as failure whatever exit_code holds.
bool succeeded(const platform::ProcessExit& exit) { return !exit.error && exit.exit_code == 0; }

// The elevated task installs without a consent prompt; any failure on the way
// falls back to msiexec. Returns true when the task took over.
bool run_elevated_task(fs::path& package, const TempDir& temp, const ProgramInfo& program,
                     platform::InstallerLauncher& launcher) {
  std::string task = elevated_task_name(program.executable);
  // Asks whether the task exists before anything is moved, so without one the package stays where
  // the msiexec path expects it.
  if (!succeeded(launcher.run("schtasks", {"/QUERY", "/TN", task}))) return false;

  fs::path expected = elevated_task_package_path(temp.path(), program.executable);
  std::error_code moved;
  // `package` is the caller's own variable and changes only once the rename has worked. If /RUN
  // then fails, the caller gives msiexec the new location.
  fs::rename(package, expected, moved);
  if (moved) {
    std::cerr << "ulmaren: update: could not move the package for the elevated task: "
              << moved.message() << '\n';
    return false;
  }
  package = expected;
  return succeeded(launcher.run("schtasks", {"/RUN", "/TN", task}));
}

// Calls keep() only after a launch has succeeded. Keeping earlier would leave the directory behind
// on failure, and not keeping would delete the package under the running installer.
Result<InstallOutcome> start_installer(fs::path installer, InstallerKind kind, TempDir& temp,
                                      const InstallRequest& request,
                                      platform::InstallerLauncher& launcher) {
  if (kind == InstallerKind::kExe) {
    if (auto error = launcher.start(utf8_of(installer), exe_installer_args(request.program.args))) {
      return cannot_start(utf8_of(installer), error);
    }
    temp.keep();
    return InstallOutcome::kInstallerStarted;
  }

  if (request.with_elevated_task && run_elevated_task(installer, temp, request.program, launcher)) {
    temp.keep();
    return InstallOutcome::kInstallerStarted;
  }
  std::string msiexec = msiexec_path(request.program.system_root);
  if (auto error = launcher.start(msiexec, msiexec_args(utf8_of(installer), request.program.args))) {
    // A package moved out for the task would outlive the temporary directory.
    if (installer.parent_path() != temp.path()) {
      std::error_code ignored;
      fs::remove(installer, ignored);
    }
    return cannot_start(msiexec, error);
  }
  temp.keep();
  return InstallOutcome::kInstallerStarted;
}

}  // namespace

std::string launch_app_args_property(const std::vector<std::string>& program_args) {
  std::string value;
  // Each quote in the command line is written twice: the text "a b", quotes included, ends up as
  // LAUNCHAPPARGS="""a b""".
  for (char c : platform::windows_command_line(program_args)) {
    value += c;
    if (c == '"') value += '"';
  }
  return "LAUNCHAPPARGS=\"" + value + "\"";
}

// The program's own arguments must follow /ARGS: for {"--x"} the list is /P /R /NS /UPDATE /ARGS
// --x.
std::vector<std::string> exe_installer_args(const std::vector<std::string>& program_args) {
  std::vector<std::string> args = kExeModeOptions;
  args.emplace_back("/UPDATE");
  args.emplace_back("/ARGS");
  args.insert(args.end(), program_args.begin(), program_args.end());
  args.insert(args.end(), kExtraInstallerArgs.begin(), kExtraInstallerArgs.end());
  return args;
}

std::string msiexec_path(const std::optional<std::string>& system_root) {
  // Without a system root the bare name is returned, which leaves finding the program to the
  // system's search.
  if (!system_root || system_root->empty()) return "msiexec.exe";
  std::string root = *system_root;
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  // Trailing separators are gone by now, so "C:\Windows" and "C:\Windows\" give the same path.
  return root + "\\System32\\msiexec.exe";
}

std::vector<std::string> msiexec_args(const std::string& package,
                                     const std::vector<std::string>& program_args) {
  std::vector<std::string> args = {"/i", package, std::string(kMsiModeOption)};
  args.insert(args.end(), kExtraInstallerArgs.begin(), kExtraInstallerArgs.end());
  args.emplace_back("/promptrestart");
  args.emplace_back("AUTOLAUNCHAPP=True");
  args.push_back(launch_app_args_property(program_args));
  return args;
}

std::string elevated_task_name(const fs::path& executable) {
  std::string name = utf8_of(executable.filename());
  // The length test keeps `size() - 4` from wrapping round on short names. "app.exe" gives "Update
  // app - Skip UAC".
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
    name.resize(name.size() - 4);
  return "Update " + name + " - Skip UAC";
}

// For "/t/upd1" and "app.exe" this is "/t/app.msi". The directory must come without a trailing
// slash, or parent_path() would return the directory itself.
fs::path elevated_task_package_path(const fs::path& temp_dir, const fs::path& executable) {
  fs::path name = executable.filename();
  name.replace_extension(".msi");
  return temp_dir.parent_path() / name;
}

Result<InstallOutcome> install(const InstallRequest& request,
                               platform::InstallerLauncher& launcher) {
  auto temp = TempDir::create(request.temp_parent);
  if (!temp) return temp.error();

  switch (request.kind) {
    case PackageKind::kExecutable:
    case PackageKind::kWindowsInstaller: {
      bool exe = request.kind == PackageKind::kExecutable;
      fs::path file = temp->path() / (exe ? "update.exe" : "update.msi");
      if (auto written = write_file(file, request.package); !written) return written.error();
      return start_installer(file, exe ? InstallerKind::kExe : InstallerKind::kMsi, *temp, request,
                            launcher);
    }
    case PackageKind::kZip: {
      auto files = extract_archive(request.package, temp->path());
      if (!files) return files.error();
      // The first file recognised as an installer is started, in the order the extraction lists
      // them; later ones are not considered.
      for (const fs::path& file : *files) {
        if (auto kind = installer_kind_of(file))
          return start_installer(file, *kind, *temp, request, launcher);
      }
      // Also the result for an archive with no files. The extracted files go when `temp` is
      // destroyed.
      return InstallOutcome::kNoInstaller;
    }
  }
  return make_error("unknown package kind");
}

}  // namespace ulmaren::update
