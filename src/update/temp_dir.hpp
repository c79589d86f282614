#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace ulmaren::update {

// A new private directory (mode 0700, unique name) removed with everything in
// it when the owner goes away, unless it was kept for an installer that is
// still to read from it.
class TempDir {
 public:
  // Fails when `parent` is empty or cannot take a new directory.
  static Result<TempDir> create(const std::filesystem::path& parent);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove_now();

  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace ulmaren::update
