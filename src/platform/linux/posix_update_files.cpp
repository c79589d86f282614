/*
 * File operations for updates, built on POSIX calls that refuse to reuse or follow what someone
 * else put at a path. Directories and files are created for the owner alone, and failures come
 * back as error codes taken from errno. A NewFile owns one descriptor from create to close, or to
 * its destructor.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/update_files.hpp"

namespace ulmaren::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::error_code create_private_directory(const std::filesystem::path& parent, std::string_view prefix,
                                       std::filesystem::path& created) {
  // mkdtemp overwrites the six X characters in place, so afterwards the pattern is the created
  // path.
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return last_error();  // mode 0700
  created = pattern;
  return {};
}

std::error_code ensure_real_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  struct stat info {};
  // lstat does not follow links, so a symbolic link to a directory is refused as well.
  if (::lstat(path.c_str(), &info) != 0) return last_error();
  if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code NewFile::create(const std::filesystem::path& path) {
  if (fd_ >= 0) return std::make_error_code(std::errc::device_or_resource_busy);
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  return fd_ < 0 ? last_error() : std::error_code{};
}

std::error_code NewFile::write(const char* data, std::size_t size) {
  // A write may take only part: if 4096 of 10000 bytes go out, the next round offers the remaining
  // 5904.
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code NewFile::close() {
  int fd = fd_;
  // Cleared before closing, so the destructor cannot close the same number again, even after an
  // error.
  fd_ = -1;
  return fd >= 0 && ::close(fd) != 0 ? last_error() : std::error_code{};
}

std::filesystem::path current_executable() {
  std::error_code ignored;
  return std::filesystem::read_symlink("/proc/self/exe", ignored);
}

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

}  // namespace ulmaren::platform
