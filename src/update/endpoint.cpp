#include "update/endpoint.hpp"

namespace ulmaren::update {
namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string platformKey(std::string_view target, std::string_view arch) {
  return std::string(target) + "-" + std::string(arch);
}

std::string buildEndpointUrl(std::string_view endpoint_template, std::string_view current_version,
                             std::string_view target, std::string_view arch) {
  std::string url(endpoint_template);
  replaceAll(url, "{{current_version}}", current_version);
  replaceAll(url, "{{target}}", target);
  replaceAll(url, "{{arch}}", arch);
  return url;
}

}  // namespace ulmaren::update
