#pragma once

#include <filesystem>
#include <memory>

#include "platform/credential_store.hpp"

namespace ulmaren::platform::windows {

// The credential store in `folder`: one file per key and web-view profile,
// each value protected with DPAPI for the current user. Values of different
// profiles live in different subfolders and are bound to their profile and
// key, so a file copied under another name never reads as that name's value.
std::unique_ptr<CredentialStore> make_dpapi_store(const std::filesystem::path& folder,
                                                  const std::filesystem::path& profile_dir);

}  // namespace ulmaren::platform::windows
