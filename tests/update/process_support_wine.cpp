// The outside commands of the update tests (minisign, zip), run from the
// Windows test programs under Wine. Wine starts a build-machine program when
// asked to create a process from one, but gives back no handle to wait on, so
// the program runs inside /bin/sh, which writes its exit status to a file that
// the test waits for. The commands see build-machine paths: every argument
// that is an absolute Windows path is translated with Wine's own mapping.
#include <windows.h>

#include <cctype>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "support.hpp"

namespace ulmaren::update::testing {
namespace {

constexpr auto kCommandTimeout = std::chrono::minutes(2);

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                       static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) throw std::runtime_error("not UTF-8: " + text);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Wine's translation of a Windows path to the build machine's.
std::string unixPath(const fs::path& path) {
  using Translate = char*(CDECL*)(const WCHAR*);
  static const auto translate = reinterpret_cast<Translate>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (translate == nullptr) throw std::runtime_error("outside commands need Wine");
  char* unix_path = translate(fs::absolute(path).wstring().c_str());
  if (unix_path == nullptr) throw std::runtime_error("no build-machine path for " + path.string());
  std::string result(unix_path);
  HeapFree(GetProcessHeap(), 0, unix_path);
  return result;
}

bool isWindowsAbsolute(const std::string& arg) {
  return arg.size() >= 3 && std::isalpha(static_cast<unsigned char>(arg[0])) && arg[1] == ':' &&
         (arg[2] == '\\' || arg[2] == '/');
}

// One argument for a Windows command line, so that it splits back exactly.
std::string quoteArgument(const std::string& arg) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

std::string randomName(const std::string& prefix) {
  static std::mt19937_64 generator{std::random_device{}()};
  return prefix + std::to_string(generator());
}

}  // namespace

ScratchDir::ScratchDir() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / randomName("ulmaren-test-");
    if (CreateDirectoryW(candidate.wstring().c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a scratch directory");
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

int run(const std::vector<std::string>& argv, const fs::path& cwd) {
  const fs::path status = fs::temp_directory_path() / randomName("ulmaren-status-");
  const std::string status_unix = unixPath(status);
  // sh -c SCRIPT sh STATUS DIR PROGRAM ARGS...: the script itself never
  // contains an argument, so nothing in one is read by the shell.
  std::vector<std::string> sh = {
      "/bin/sh", "-c",
      "s=$1; cd \"$2\" || exit 126; shift 2; \"$@\" </dev/null >&2; echo $? >\"$s.tmp\"; mv \"$s.tmp\" \"$s\"",
      "sh", status_unix, cwd.empty() ? unixPath(fs::current_path()) : unixPath(cwd)};
  for (const std::string& arg : argv) sh.push_back(isWindowsAbsolute(arg) ? unixPath(arg) : arg);
  std::string line;
  for (const std::string& arg : sh) line += (line.empty() ? "" : " ") + quoteArgument(arg);

  std::wstring command_line = widen(line);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(L"Z:\\bin\\sh", command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    throw std::runtime_error("cannot start " + argv.at(0));
  }
  if (process.hProcess != nullptr) CloseHandle(process.hProcess);
  if (process.hThread != nullptr) CloseHandle(process.hThread);

  const auto deadline = std::chrono::steady_clock::now() + kCommandTimeout;
  while (!fs::exists(status)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(argv[0] + " did not finish");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int code = std::stoi(readFile(status));
  fs::remove(status);
  return code;
}

}  // namespace ulmaren::update::testing
