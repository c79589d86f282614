/*
 * Fills the update URL's placeholders one after another and joins target and arch into a key, such
 * as "windows-x86_64".
 */
#include "update/endpoint.hpp"

namespace ulmaren::update {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a value containing its own placeholder cannot
  // loop forever.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string platform_key(std::string_view target, std::string_view arch) {
  return std::string(target) + "-" + std::string(arch);
}

std::string build_endpoint_url(std::string_view endpoint_template, std::string_view current_version,
                             std::string_view target, std::string_view arch) {
  std::string url(endpoint_template);
  replace_all(url, "{{current_version}}", current_version);
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", arch);
  return url;
}

}  // namespace ulmaren::update
