// The part of update_files.hpp that is the same on every platform, built on
// each backend's NewFile.

#include "platform/update_files.hpp"

namespace ulmaren::platform {

std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  NewFile file;
  if (auto error = file.create(path)) return error;
  if (auto error = file.write(bytes.data(), bytes.size())) return error;
  return file.close();
}

}  // namespace ulmaren::platform
