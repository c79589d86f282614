#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ulmaren::platform {

// The few file operations an update needs, in their careful forms: the
// package and its extracted files go into a private directory and are never
// written through a link or over an existing file.

// Creates a new directory only the current user can enter, with a unique
// name starting with `prefix`, inside `parent`.
std::error_code create_private_directory(const std::filesystem::path& parent, std::string_view prefix,
                                       std::filesystem::path& created);

// Creates `path` as a private directory if it does not exist; fails when it
// exists as anything but a real directory (a link to one included).
std::error_code ensure_real_directory(const std::filesystem::path& path);

// A file that did not exist before, written in pieces.
class NewFile {
 public:
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Fails if anything, a link included, already has that name.
  std::error_code create(const std::filesystem::path& path);
  std::error_code write(const char* data, std::size_t size);
  std::error_code close();

 private:
  int fd_ = -1;
};

// Writes a whole new file at once.
std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes);

// The running program's own executable.
std::filesystem::path current_executable();

// The running program's arguments, without its own name, as UTF-8: what an
// update hands on to the program it starts. On Windows they are read from
// the wide command line, since main's argv is in the ANSI code page, which
// cannot hold every name (a member's "Анна" on a Western system).
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace ulmaren::platform
