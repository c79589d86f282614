// Where the profile folder goes, by the XDG base directory rules: relative
// values of XDG_DATA_HOME and HOME are ignored, and without a usable HOME the
// user's home folder comes from the password database.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/web_view_host.hpp"
#include "scoped_variable.hpp"

namespace {

namespace fs = std::filesystem;

using ulmaren::testing::ScopedVariable;

TEST(DefaultProfileDir, FollowsTheBaseDirectoryRules) {
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  const fs::path account_home = entry->pw_dir;
  const fs::path webview = fs::path("ulmaren") / "webview";

  struct Case {
    const char* name;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    fs::path expected;
  };
  const Case cases[] = {
      {"XDG_DATA_HOME wins", "/data/of/user", "/home/user", fs::path("/data/of/user") / webview},
      {"no XDG_DATA_HOME", std::nullopt, "/home/user",
       fs::path("/home/user/.local/share") / webview},
      {"empty XDG_DATA_HOME", "", "/home/user", fs::path("/home/user/.local/share") / webview},
      {"relative XDG_DATA_HOME", "relative/data", "/home/user",
       fs::path("/home/user/.local/share") / webview},
      {"relative HOME", std::nullopt, "relative-home", account_home / ".local" / "share" / webview},
      {"empty HOME", std::nullopt, "", account_home / ".local" / "share" / webview},
      {"no HOME", std::nullopt, std::nullopt, account_home / ".local" / "share" / webview},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVariable xdg("XDG_DATA_HOME", c.xdg_data_home);
    ScopedVariable home("HOME", c.home);
    const auto profile = ulmaren::platform::default_profile_dir();
    ASSERT_TRUE(profile.ok()) << profile.error().message;
    EXPECT_EQ(profile.value(), c.expected);
  }
}

}  // namespace
