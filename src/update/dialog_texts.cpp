/*
 * Builds the title and text of the update offer by joining the product name, both versions and the
 * release notes, all inserted unchanged.
 */
#include "update/dialog_texts.hpp"

namespace ulmaren::update {

std::string offer_title(std::string_view product) {
  return "A new version of " + std::string(product) + " is available! ";
}

std::string offer_text(std::string_view product, std::string_view offered_version,
                      std::string_view current_version, const std::optional<std::string>& notes) {
  std::string text = std::string(product) + " " + std::string(offered_version) +
                     " is now available -- you have " + std::string(current_version) +
                     ".\n\nWould you like to install it now?\n\nRelease Notes:\n";
  // Without notes, the text still ends with their heading.
  if (notes) text += *notes;
  return text;
}

}  // namespace ulmaren::update
