#pragma once

#include <string>
#include <string_view>

namespace ulmaren::update {

// The platform the update is for: the installer packages are built for
// 64-bit Windows, whatever platform this build runs on.
inline constexpr std::string_view kTarget = "windows";
inline constexpr std::string_view kArch = "x86_64";

// The key of the manifest's `platforms` map that applies to this program.
std::string platform_key(std::string_view target = kTarget, std::string_view arch = kArch);

// Fills the endpoint template's "{{current_version}}", "{{target}}" and
// "{{arch}}" placeholders (every occurrence).
std::string build_endpoint_url(std::string_view endpoint_template, std::string_view current_version,
                             std::string_view target = kTarget, std::string_view arch = kArch);

}  // namespace ulmaren::update
