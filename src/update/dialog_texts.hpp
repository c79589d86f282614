/*
 * Supplies the updater's dialog wording: the offer is put together from product, versions and
 * notes on each call, while the restart question is fixed at compile time.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ulmaren::update {

std::string offer_title(std::string_view product);
std::string offer_text(std::string_view product, std::string_view offered_version,
                      std::string_view current_version, const std::optional<std::string>& notes);

inline constexpr std::string_view kRestartTitle = "Ready to Restart";
inline constexpr std::string_view kRestartText =
    "The installation was successful, do you want to restart the application now?";

}  // namespace ulmaren::update
