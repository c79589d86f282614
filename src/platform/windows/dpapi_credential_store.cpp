// Credential store on Windows: DPAPI (CryptProtectData) for the current user,
// one file per key under %LOCALAPPDATA%\<application identifier>\credentials,
// in a subfolder per web-view profile. A file is replaced atomically (written
// beside its final name, then moved over it), so a crash leaves the old value
// or the new one, never half of one. A file that does not decrypt (truncated,
// corrupted, protected for another user or bound to another key) reads as
// absent, and the next write replaces it.

#include <windows.h>
#include <dpapi.h>
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/app_folders.hpp"
#include "platform/windows/dpapi_credential_store.hpp"
#include "platform/windows/win_text.hpp"

namespace ulmaren::platform {
namespace windows {
namespace {

namespace fs = std::filesystem;

// Far above any value the page stores; a larger file is not ours.
constexpr DWORD kMaxFileBytes = 1 << 20;
// Keys become hexadecimal file names; this keeps them well inside a name's limit.
constexpr std::size_t kMaxKeyBytes = 100;
constexpr std::string_view kEntropyPrefix = "ulmaren credential";

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// One spelling per profile folder: absolute, links resolved where they exist,
// no trailing separator, and in lower case as Windows compares file names.
std::wstring profile_scope(const fs::path& profile_dir) {
  std::error_code error;
  auto absolute = fs::absolute(profile_dir, error);
  if (error) absolute = profile_dir;
  auto resolved = fs::weakly_canonical(absolute, error);
  if (error) resolved = absolute.lexically_normal();
  std::wstring scope = resolved.make_preferred().wstring();
  while (scope.size() > 3 && scope.back() == L'\\') scope.pop_back();
  if (!scope.empty()) ::CharLowerBuffW(scope.data(), static_cast<DWORD>(scope.size()));
  return scope;
}

struct LocalBlob {
  DATA_BLOB blob{};
  ~LocalBlob() {
    if (blob.pbData != nullptr) {
      ::SecureZeroMemory(blob.pbData, blob.cbData);
      ::LocalFree(blob.pbData);
    }
  }
};

template <typename Container>
void wipe(Container& bytes) {
  if (!bytes.empty()) ::SecureZeroMemory(bytes.data(), bytes.size() * sizeof(bytes[0]));
}

class DpapiStore final : public CredentialStore {
 public:
  DpapiStore(fs::path folder, std::string scope_utf8) : folder_(std::move(folder)), scope_(std::move(scope_utf8)) {}

  Result<std::optional<std::string>> read(std::string_view key) override {
    auto name = file_name(key);
    if (!name) return name.error();
    std::lock_guard lock(mutex_);
    const fs::path path = folder_ / *name;
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<std::string>{};
      return make_error("reading the credential failed", system_message(code));
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) {
      return make_error("reading the credential failed", system_message(::GetLastError()));
    }
    if (size.QuadPart <= 0 || size.QuadPart > kMaxFileBytes) return std::optional<std::string>{};
    std::vector<BYTE> sealed(static_cast<std::size_t>(size.QuadPart));
    DWORD got = 0;
    if (!::ReadFile(file.get(), sealed.data(), static_cast<DWORD>(sealed.size()), &got, nullptr)) {
      return make_error("reading the credential failed", system_message(::GetLastError()));
    }
    sealed.resize(got);

    auto entropy_bytes = entropy(key);
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), sealed.data()};
    DATA_BLOB extra{static_cast<DWORD>(entropy_bytes.size()), reinterpret_cast<BYTE*>(entropy_bytes.data())};
    LocalBlob out;
    if (!::CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
      return std::optional<std::string>{};
    }
    if (out.blob.cbData % 2 != 0) return std::optional<std::string>{};
    std::u16string wide(out.blob.cbData / 2, u'\0');
    std::memcpy(wide.data(), out.blob.pbData, out.blob.cbData);
    auto value = utf16_to_utf8(wide);
    wipe(wide);
    if (!value) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(*value));
  }

  Result<void> write(std::string_view key, std::string_view value) override {
    auto name = file_name(key);
    if (!name) return name.error();
    auto wide = utf8_to_utf16(value);
    if (!wide) return make_error("the value is not valid text");

    auto entropy_bytes = entropy(key);
    DATA_BLOB in{static_cast<DWORD>(wide->size() * sizeof(char16_t)), reinterpret_cast<BYTE*>(wide->data())};
    DATA_BLOB extra{static_cast<DWORD>(entropy_bytes.size()), reinterpret_cast<BYTE*>(entropy_bytes.data())};
    LocalBlob sealed;
    const BOOL protected_ok = ::CryptProtectData(&in, L"Ulmaren credential", &extra, nullptr, nullptr,
                                                 CRYPTPROTECT_UI_FORBIDDEN, &sealed.blob);
    const DWORD protect_error = ::GetLastError();
    wipe(*wide);
    if (!protected_ok) return make_error("protecting the credential failed", system_message(protect_error));

    std::lock_guard lock(mutex_);
    std::error_code error;
    fs::create_directories(folder_, error);
    if (error) return make_error("storing the credential failed", error.message());
    return replace_file(folder_ / *name, sealed.blob);
  }

  Result<void> remove(std::string_view key) override {
    auto name = file_name(key);
    if (!name) return name.error();
    std::lock_guard lock(mutex_);
    if (!::DeleteFileW((folder_ / *name).c_str())) {
      const DWORD code = ::GetLastError();
      if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
        return make_error("removing the credential failed", system_message(code));
      }
    }
    return {};
  }

 private:
  // The key as a file name: its UTF-8 bytes in hexadecimal, so no key can
  // name another folder, a device or a second spelling of the same file.
  static Result<std::wstring> file_name(std::string_view key) {
    if (key.empty() || key.size() > kMaxKeyBytes) return make_error("invalid credential key");
    if (!utf8_to_utf16(key)) return make_error("the key is not valid text");
    const std::string hex = to_hex(reinterpret_cast<const unsigned char*>(key.data()), key.size());
    return std::wstring(hex.begin(), hex.end());
  }

  // Binds each protected value to its profile and key.
  std::string entropy(std::string_view key) const {
    std::string bytes(kEntropyPrefix);
    bytes += '\0';
    bytes += scope_;
    bytes += '\0';
    bytes += key;
    return bytes;
  }

  static Result<void> replace_file(const fs::path& path, const DATA_BLOB& bytes) {
    static std::mt19937_64 random{std::random_device{}()};
    fs::path temporary = path;
    temporary += L"." + std::to_wstring(random() % 1000000000) + L".tmp";
    {
      UniqueHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!file.valid()) return make_error("storing the credential failed", system_message(::GetLastError()));
      DWORD written = 0;
      const bool ok = ::WriteFile(file.get(), bytes.pbData, bytes.cbData, &written, nullptr) &&
                      written == bytes.cbData && ::FlushFileBuffers(file.get());
      if (!ok) {
        const DWORD code = ::GetLastError();
        file.reset();
        ::DeleteFileW(temporary.c_str());
        return make_error("storing the credential failed", system_message(code));
      }
    }
    if (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      const DWORD code = ::GetLastError();
      ::DeleteFileW(temporary.c_str());
      return make_error("storing the credential failed", system_message(code));
    }
    return {};
  }

  const fs::path folder_;
  const std::string scope_;
  std::mutex mutex_;
};

// Where no folder can be found, every call fails, which the page counts as absent.
class UnavailableStore final : public CredentialStore {
 public:
  explicit UnavailableStore(Error why) : why_(std::move(why)) {}
  Result<std::optional<std::string>> read(std::string_view) override { return why_; }
  Result<void> write(std::string_view, std::string_view) override { return why_; }
  Result<void> remove(std::string_view) override { return why_; }

 private:
  Error why_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_dpapi_store(const fs::path& folder, const fs::path& profile_dir) {
  const std::wstring scope = profile_scope(profile_dir);
  const std::string scope_text = shown_text(scope);
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(scope_text.data()),
                     scope_text.size(), nullptr, 0);
  const std::string subfolder = to_hex(digest, sizeof digest);
  return std::make_unique<DpapiStore>(folder / std::wstring(subfolder.begin(), subfolder.end()), scope_text);
}

}  // namespace windows

std::unique_ptr<CredentialStore> create_credential_store(const std::filesystem::path& profile_dir,
                                                         std::chrono::milliseconds) {
  // DPAPI answers at once; the timeout is for stores that need a service.
  auto folder = windows::app_data_folder();
  if (!folder) return std::make_unique<windows::UnavailableStore>(folder.error());
  return windows::make_dpapi_store(*folder / L"credentials", profile_dir);
}

}  // namespace ulmaren::platform
