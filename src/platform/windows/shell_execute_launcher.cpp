// Installer start on Windows: the shell's "open" action, shown normally and
// not waited for; helpers such as schtasks run hidden and are waited for.

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/command_line.hpp"
#include "platform/installer_launcher.hpp"
#include "platform/windows/win_text.hpp"

namespace ulmaren::platform {
namespace windows {
namespace {

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

std::error_code invalid_text() { return std::make_error_code(std::errc::illegal_byte_sequence); }

// A bare program name ("schtasks", or "msiexec.exe" when SYSTEMROOT is not
// set) is taken from the system folder, never from the current folder or the
// PATH, where anyone could have put a program of that name.
std::optional<std::wstring> program_path(const std::string& program) {
  auto wide = to_wide(program);
  if (!wide || wide->empty()) return std::nullopt;
  if (wide->find_first_of(L"\\/:") != std::wstring::npos) return wide;
  wchar_t system[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  std::wstring path(system, length);
  path += L"\\" + *wide;
  if (wide->find(L'.') == std::wstring::npos) path += L".exe";
  return path;
}

std::string parameters_for(const std::string& program, const std::vector<std::string>& args) {
  return is_msiexec(program) ? msiexec_command_line(args) : windows_command_line(args);
}

// ShellExecuteEx may hand the start to shell extensions, which want COM on
// the calling thread.
class ComForThisThread {
 public:
  ComForThisThread() : ok_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ComForThisThread() {
    if (ok_) ::CoUninitialize();
  }
  ComForThisThread(const ComForThisThread&) = delete;
  ComForThisThread& operator=(const ComForThisThread&) = delete;

 private:
  bool ok_;
};

class ShellExecuteLauncher final : public InstallerLauncher {
 public:
  // The shell's "open", shown normally; `process`, when given, receives the
  // started process's handle.
  static std::error_code open(const std::string& program, const std::vector<std::string>& args, HANDLE* process) {
    const auto file = program_path(program);
    const auto parameters = to_wide(parameters_for(program, args));
    if (!file || !parameters) return invalid_text();
    ComForThisThread com;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // No error dialogs of the shell's own: a failure is reported to the caller.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | (process != nullptr ? SEE_MASK_NOCLOSEPROCESS : 0);
    info.lpVerb = L"open";
    info.lpFile = file->c_str();
    info.lpParameters = parameters->c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) return last_error();
    if (process != nullptr) *process = info.hProcess;
    return {};
  }

  std::error_code start(const std::string& program, const std::vector<std::string>& args) override {
    return open(program, args, nullptr);
  }

  ProcessExit start_and_wait(const std::string& program, const std::vector<std::string>& args) override {
    ProcessExit exit;
    HANDLE process = nullptr;
    if ((exit.error = open(program, args, &process))) return exit;
    if (process == nullptr) {
      // Handed to a program already running (DDE): nothing to wait for.
      exit.error = std::make_error_code(std::errc::no_child_process);
      return exit;
    }
    UniqueHandle process_handle(process);
    DWORD code = 0;
    if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 || !::GetExitCodeProcess(process, &code)) {
      exit.error = last_error();
      return exit;
    }
    exit.exit_code = static_cast<int>(code);
    return exit;
  }

  ProcessExit run(const std::string& program, const std::vector<std::string>& args) override {
    ProcessExit exit;
    const auto file = program_path(program);
    auto line = to_wide(quote_windows_argument(program) + " " + parameters_for(program, args));
    if (!file || !line) {
      exit.error = invalid_text();
      return exit;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(file->c_str(), line->data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &startup, &process)) {
      exit.error = last_error();
      return exit;
    }
    UniqueHandle process_handle(process.hProcess);
    UniqueHandle thread_handle(process.hThread);
    DWORD code = 0;
    if (::WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(process.hProcess, &code)) {
      exit.error = last_error();
      return exit;
    }
    exit.exit_code = static_cast<int>(code);
    return exit;
  }
};

}  // namespace
}  // namespace windows

std::unique_ptr<InstallerLauncher> make_installer_launcher() {
  return std::make_unique<windows::ShellExecuteLauncher>();
}

}  // namespace ulmaren::platform
