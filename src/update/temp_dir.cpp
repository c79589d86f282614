/*
 * Ties a directory on disk to the life of one object: create makes it, a move hands it over, and
 * the last holder deletes it with its contents unless keep was called. A non-empty path_ marks the
 * holder.
 */
#include "update/temp_dir.hpp"

#include <system_error>

#include "platform/update_files.hpp"

namespace ulmaren::update {

Result<TempDir> TempDir::create(const std::filesystem::path& parent) {
  if (parent.empty()) return make_error("could not create a temporary directory", "no temporary folder");
  std::filesystem::path created;
  if (auto error = platform::create_private_directory(parent, "ulmaren-update-", created)) {
    return make_error("could not create a temporary directory", error.message());
  }
  return TempDir(std::move(created));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)), keep_(other.keep_) {
  // A moved-from path has an unspecified value; without the clear, two objects could delete the
  // same directory.
  other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The directory held so far has to go before its path is overwritten.
    remove_now();
    path_ = std::move(other.path_);
    keep_ = other.keep_;
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { remove_now(); }

void TempDir::remove_now() {
  if (path_.empty() || keep_) return;
  // Runs from the destructor, so a failed removal is dropped instead of thrown.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace ulmaren::update
