#include "update/temp_dir.hpp"

#include <system_error>

#include "platform/update_files.hpp"

namespace ulmaren::update {

Result<TempDir> TempDir::create(const std::filesystem::path& parent) {
  std::filesystem::path created;
  if (auto error = platform::createPrivateDirectory(parent, "ulmaren-update-", created)) {
    return makeError("could not create a temporary directory", error.message());
  }
  return TempDir(std::move(created));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)), keep_(other.keep_) {
  other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    removeNow();
    path_ = std::move(other.path_);
    keep_ = other.keep_;
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { removeNow(); }

void TempDir::removeNow() {
  if (path_.empty() || keep_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace ulmaren::update
