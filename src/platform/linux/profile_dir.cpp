// Where the web view keeps its data on Linux: $XDG_DATA_HOME/ulmaren/webview,
// or ~/.local/share/ulmaren/webview, as the XDG base directory rules say.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/web_view_host.hpp"

namespace ulmaren::platform {
namespace {

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> default_profile_dir() {
  std::filesystem::path data;
  // The base directory rules ignore relative values.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    data = xdg;
  } else {
    const auto home = home_dir();
    if (home.empty()) return make_error("cannot find the home folder for the web view's data");
    data = home / ".local" / "share";
  }
  return data / "ulmaren" / "webview";
}

}  // namespace ulmaren::platform
