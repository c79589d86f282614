// Careful file writing for the self-update on Windows: private folders whose
// access list names only the current user (and the system, whose installer
// service reads the package), and files that must not exist before.

#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <sys/stat.h>

#include <random>
#include <string>

#include "platform/update_files.hpp"
#include "platform/windows/win_text.hpp"

namespace ulmaren::platform {
namespace {

// Call it straight after the failing call, because the next API call on this thread may overwrite
// the code.
std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

std::error_code errno_error() { return {errno, std::generic_category()}; }

// "D:P(A;OICI;FA;;;<user>)(A;OICI;FA;;;SY)", protected from inheritance.
std::optional<std::wstring> private_folder_sddl() {
  HANDLE token_handle = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token_handle)) return std::nullopt;
  windows::UniqueHandle token(token_handle);
  // The first call has no buffer, so it fails by design and only reports the size needed.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // Holds the TOKEN_USER and the SID its pointer leads to, so it must live until the SID is
  // converted to text.
  std::vector<BYTE> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) return std::nullopt;
  // OICI passes each entry on to files and folders created inside, and FA grants full access.
  std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")(A;OICI;FA;;;SY)";
  ::LocalFree(sid);
  return sddl;
}

// The access list is given at creation, so the folder does not exist for a moment with inherited
// rights.
std::error_code create_private_folder(const std::filesystem::path& path) {
  const auto sddl = private_folder_sddl();
  if (!sddl) return last_error();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return last_error();
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const BOOL created = ::CreateDirectoryW(path.c_str(), &attributes);
  // Read before LocalFree, which could replace the last error.
  const auto error = created ? std::error_code{} : last_error();
  ::LocalFree(descriptor);
  return error;
}

}  // namespace

// Appends a random number below 1000000000 to the prefix: with "up-", a draw of 1000000042 gives
// "up-42". `created` is written only on success.
std::error_code create_private_directory(const std::filesystem::path& parent, std::string_view prefix,
                                         std::filesystem::path& created) {
  static std::mt19937_64 random{std::random_device{}()};
  const auto wide_prefix = windows::to_wide(prefix);
  if (!wide_prefix) return std::make_error_code(std::errc::illegal_byte_sequence);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate = parent / (*wide_prefix + std::to_wstring(random() % 1000000000));
    const auto error = create_private_folder(candidate);
    if (!error) {
      created = candidate;
      return {};
    }
    // Only a taken name is worth another draw; a missing parent, for instance, would fail each
    // time.
    if (error.value() != ERROR_ALREADY_EXISTS) return error;
  }
  return std::make_error_code(std::errc::file_exists);
}

std::error_code ensure_real_directory(const std::filesystem::path& path) {
  if (auto error = create_private_folder(path); error && error.value() != ERROR_ALREADY_EXISTS) return error;
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  // A junction or directory link carries the directory bit too, so the reparse bit must be tested
  // as well.
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

// An error from closing is lost here; a caller that needs it calls close() first.
NewFile::~NewFile() {
  if (fd_ >= 0) ::_close(fd_);
}

std::error_code NewFile::create(const std::filesystem::path& path) {
  // One object holds one descriptor; a second create() would otherwise lose the first.
  if (fd_ >= 0) return std::make_error_code(std::errc::device_or_resource_busy);
  // _O_EXCL opens with CREATE_NEW: it fails on any existing name, a link included.
  fd_ = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  return fd_ < 0 ? errno_error() : std::error_code{};
}

std::error_code NewFile::write(const char* data, std::size_t size) {
  while (size > 0) {
    // _write returns an int, so a piece is at most 1 GiB: 2.5 GiB is asked for as 1, 1 and 0.5. It
    // may take less than asked, hence the advance by n.
    const unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
    const int n = ::_write(fd_, data, chunk);
    if (n < 0) return errno_error();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code NewFile::close() {
  const int fd = fd_;
  // Cleared before closing, so the destructor does not close the same descriptor again, even after
  // a failure. With nothing open, close() succeeds.
  fd_ = -1;
  return fd >= 0 && ::_close(fd) != 0 ? errno_error() : std::error_code{};
}

std::filesystem::path current_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A truncated path returns the full buffer size, so only a smaller length proves that it
    // fitted. The buffer grows from 260 to 520, 1040 and so on.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Both parameters are ignored: the wide command line is split again, since narrow arguments may
// have lost characters. The program name at index 0 is left out.
std::vector<std::string> program_arguments(int, char**) {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return arguments;
  for (int i = 1; i < count; ++i) {
    // Broken UTF-16, which no UTF-8 can carry, becomes U+FFFD.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    // The size counts the terminating zero: "ab" reports 3 and needs a string of 2. An empty
    // argument stays in the list as an empty string, so the others keep their places.
    std::string argument(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, argument.data(), size, nullptr, nullptr);
    arguments.push_back(std::move(argument));
  }
  ::LocalFree(wide);
  return arguments;
}

}  // namespace ulmaren::platform
