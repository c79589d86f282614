#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace ulmaren::platform::windows {

// %LOCALAPPDATA%\<application identifier>: the user's own folder for
// everything the program keeps (web view data, credentials), not roaming.
Result<std::filesystem::path> app_data_folder();

}  // namespace ulmaren::platform::windows
