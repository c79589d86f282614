// How the shell readies and starts Chromium, against a stand-in program that
// writes down what it was given: the display check, the private profile
// folder, the preferences that keep the browser's own offers and preloading
// away without losing the browser's other settings, and the flags of the
// start.

#include "platform/linux/chromium_launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/web_view_host.hpp"
#include "scoped_variable.hpp"
#include "ulmaren/build_settings.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ulmaren::platform;
using namespace ulmaren::platform::linux_backend;

using ulmaren::testing::ScopedVariable;

// A file that cannot be opened yields an empty string and no error, so a test notices it only
// through its check of the contents.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class ChromiumLaunch : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp() replaces the X characters in place with the name it
    // chose.
    char pattern[] = "/tmp/ulmaren-launch-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Writes each argument on a line of its own, then exits.
    stand_in_ = dir_ / "chromium";
    // The arguments go to a side file that is renamed at the end, so a file named ".args" is
    // always complete. The quoted "$@" keeps an argument with spaces on one line.
    write_file(stand_in_,
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >\"$0.args.new\"\n"
               "mv \"$0.args.new\" \"$0.args\"\n");
    fs::permissions(stand_in_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The start tests look for these values again in the flags: the host of app_origin, the title,
  // and 730 by 510 as the window size.
  WebViewOptions options() const {
    WebViewOptions o;
    o.app_origin = "https://launch-test.localhost";
    o.start_url = o.app_origin + "/index.html";
    o.window = {"Launch test", 730, 510, 400, 300, {}};
    o.profile_dir = dir_ / "profile";
    return o;
  }

  fs::path dir_;
  fs::path stand_in_;
};

TEST(Display, IsOneThatDisplayOrWaylandDisplayNames) {
  struct Case {
    std::optional<std::string> display;
    std::optional<std::string> wayland;
    bool expected;
  };
  // One variable with a non-empty value is enough, and an empty value counts the same as an unset
  // one.
  const Case cases[] = {
      {":1", std::nullopt, true},
      {std::nullopt, "wayland-0", true},
      {":1", "wayland-0", true},
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {std::nullopt, "", false},
      {"", "", false},
      {"", "wayland-0", true},
  };
  for (const auto& c : cases) {
    // Prints "(unset)" for a missing variable, so that a failing case can be told from the one
    // with an empty value.
    SCOPED_TRACE("DISPLAY=" + c.display.value_or("(unset)") +
                 " WAYLAND_DISPLAY=" + c.wayland.value_or("(unset)"));
    ScopedVariable display("DISPLAY", c.display);
    ScopedVariable wayland("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(has_display(), c.expected);
  }
}

TEST_F(ChromiumLaunch, TheProgramIsTheConfiguredOneUnlessTheEnvironmentNamesAnother) {
  {
    ScopedVariable chosen("ULMAREN_CHROMIUM", stand_in_.string());
    auto program = prepare_chromium(options());
    ASSERT_TRUE(program.ok()) << program.error().message;
    EXPECT_EQ(program.value(), stand_in_.string());
  }
  // An empty choice is no choice, as for PATH.
  for (const std::optional<std::string>& unchosen :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedVariable chosen("ULMAREN_CHROMIUM", unchosen);
    // Whether the configured browser is installed depends on the machine running the test, so the
    // expected answer is taken from the file system. For the same reason the program's path is
    // compared only if preparing succeeded.
    EXPECT_EQ(check_web_view_installed().ok(),
              fs::is_regular_file(std::string(ulmaren::settings::kChromium)));
    if (auto program = prepare_chromium(options()); program.ok()) {
      EXPECT_EQ(program.value(), std::string(ulmaren::settings::kChromium));
    }
  }
}

TEST_F(ChromiumLaunch, TheProfileFolderIsTheUsersAlone) {
  ScopedVariable chosen("ULMAREN_CHROMIUM", stand_in_.string());
  const auto o = options();
  fs::create_directories(o.profile_dir);
  // The folder already exists with mode 0755, so the test shows that preparing narrows an existing
  // folder and does not merely create new ones privately.
  fs::permissions(o.profile_dir, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  auto program = prepare_chromium(o);
  ASSERT_TRUE(program.ok()) << program.error().message;
  // The mask leaves the nine read, write and execute bits, which must be exactly 0700.
  EXPECT_EQ(fs::status(o.profile_dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ChromiumLaunch, PreferencesSwitchOffTheBrowsersOffersAndKeepTheRest) {
  ScopedVariable chosen("ULMAREN_CHROMIUM", stand_in_.string());
  const auto o = options();
  const fs::path preferences = o.profile_dir / "Default" / "Preferences";
  // The names are JSON pointers: "/translate/enabled" means the member "enabled" inside the object
  // "translate", not a member with slashes in its name.
  const json quiet = {{"/credentials_enable_service", false},
                      {"/credentials_enable_autosignin", false},
                      {"/profile/password_manager_enabled", false},
                      {"/translate/enabled", false},
                      {"/net/network_prediction_options", 2}};

  struct Case {
    const char* name;
    std::optional<std::string> before;  // the file as Chromium left it; nullopt: none yet
    json kept;                          // JSON pointer -> value still there afterwards
  };
  // The written profile has the opposite of several wanted settings next to unrelated ones, so
  // overwriting a whole section would lose "blocked_languages" or "other" and fail. In the third
  // case the sections are a number, a string and an array, which must give way to objects while
  // "kept" survives. The last case must end in a valid file although nothing can be read from the
  // old one.
  const Case cases[] = {
      {"a new profile", std::nullopt, json::object()},
      {"a profile Chromium has written",
       R"({"browser": {"window_placement": {"left": 10}}, "translate": {"enabled": true, "blocked_languages": ["ru"]},
           "profile": {"name": "Person 1", "password_manager_enabled": true},
           "net": {"network_prediction_options": 0, "other": 1}, "credentials_enable_service": true})",
       {{"/browser/window_placement/left", 10},
        {"/translate/blocked_languages", {"ru"}},
        {"/profile/name", "Person 1"},
        {"/net/other", 1}}},
      {"sections of another type",
       R"({"profile": 5, "translate": "x", "net": [1], "kept": "yes"})",
       {{"/kept", "yes"}}},
      {"an unreadable file", "{not json", json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts every case without a profile; otherwise the settings written in one round would
    // satisfy the checks of the next.
    fs::remove_all(o.profile_dir);
    if (c.before) {
      fs::create_directories(preferences.parent_path());
      write_file(preferences, *c.before);
    }
    auto program = prepare_chromium(o);
    ASSERT_TRUE(program.ok()) << program.error().message;
    // With the last argument false, a parse error gives a discarded value instead of an exception.
    // It is not an object, so the assertion below fails and prints the text of the file.
    const json after = json::parse(read_file(preferences), nullptr, false);
    ASSERT_TRUE(after.is_object()) << read_file(preferences);
    for (const auto& [pointer, value] : quiet.items()) {
      // A missing setting reads as null, which equals none of the expected values, so it is
      // reported as a mismatch under its pointer.
      EXPECT_EQ(after.value(json::json_pointer(pointer), json()), value) << pointer;
    }
    for (const auto& [pointer, value] : c.kept.items()) {
      EXPECT_EQ(after.value(json::json_pointer(pointer), json()), value) << pointer;
    }
    // No side file may stay beside the preferences, including after the case whose old file could
    // not be parsed.
    EXPECT_FALSE(fs::exists(preferences.parent_path() / "Preferences.ulmaren-new"));
  }
}

// A profile the browser could not keep its settings in is an error naming the
// folder, before anything starts.
TEST_F(ChromiumLaunch, AProfileItsSettingsCannotGoIntoIsAnError) {
  ScopedVariable chosen("ULMAREN_CHROMIUM", stand_in_.string());
  const auto o = options();
  struct Case {
    const char* name;
    fs::path blocker;  // a file where a folder must go
    fs::path named;
  };
  const Case cases[] = {
      {"the profile folder is a file", o.profile_dir, o.profile_dir},
      {"its Default folder is a file", o.profile_dir / "Default", o.profile_dir / "Default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also clears the plain file the first case puts at the profile's own path, where the second
    // case needs a folder.
    fs::remove_all(o.profile_dir);
    // Creates only what lies above the blocker. In the second case that is the profile folder
    // itself, so the failure can come only from "Default", and the message must name that deeper
    // path.
    fs::create_directories(c.blocker.parent_path());
    write_file(c.blocker, "in the way");
    auto program = prepare_chromium(o);
    ASSERT_FALSE(program.ok());
    EXPECT_NE(program.error().message.find("cannot create the web view's data folder " +
                                           c.named.string()),
              std::string::npos)
        << program.error().message;
  }
}

TEST_F(ChromiumLaunch, StartsAnAppWindowOnTheStartPageRoutedToTheShell) {
  const auto o = options();
  // Takes the program's path directly, so neither ULMAREN_CHROMIUM nor prepare_chromium() plays a
  // part here.
  auto launched = start_chromium(stand_in_.string(), o);
  ASSERT_TRUE(launched.ok()) << launched.error().message;
  // The arguments may be read only after this wait: renaming the file is the script's last
  // command, so a successful exit means that the list is in place.
  const auto status = launched->browser.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status && status->success()) << "the stand-in did not end";

  std::vector<std::string> args;
  std::ifstream in(stand_in_.string() + ".args");
  for (std::string line; std::getline(in, line);) args.push_back(line);
  // Compares whole arguments, so a flag with a different or longer value does not count as
  // present.
  const auto has = [&args](const std::string& arg) {
    return std::find(args.begin(), args.end(), arg) != args.end();
  };
  std::string all;
  for (const auto& arg : args) all += "\n" + arg;
  // Attaches the full argument list to any failure below, since a failed has() by itself says only
  // that something was false.
  SCOPED_TRACE("arguments:" + all);

  EXPECT_TRUE(has("--app=" + o.start_url));
  EXPECT_TRUE(has("--user-data-dir=" + o.profile_dir.string()));
  EXPECT_TRUE(has("--remote-debugging-pipe"));
  // The app origin's host resolves to the shell's own sink, never to the network.
  EXPECT_TRUE(has("--host-resolver-rules=MAP launch-test.localhost 127.0.0.1:" +
                  std::to_string(launched->sink.port())));
  // The browser's cookie key stays out of the keyring, so no keyring prompt comes at start.
  EXPECT_TRUE(has("--password-store=basic"));
  // The desktop groups the window under the program's launcher by this class.
  EXPECT_TRUE(has("--class=Launch test"));
  EXPECT_TRUE(has("--window-size=730,510"));
  for (const char* quiet :
       {"--no-first-run", "--no-default-browser-check", "--disable-background-networking",
        "--disable-component-update", "--disable-sync"}) {
    EXPECT_TRUE(has(quiet)) << quiet;
  }
  // Checked both ways: the flag must be there for root, as Chromium refuses to run as root with
  // its sandbox on, and must be absent for every other user, who would otherwise lose the sandbox.
  EXPECT_EQ(has("--no-sandbox"), ::geteuid() == 0);
}

TEST_F(ChromiumLaunch, AnOriginWithoutAHostStartsNothing) {
  auto o = options();
  // Only the origin changes and start_url still has a host, so the refusal has to come from
  // app_origin.
  o.app_origin = "about:blank";
  auto launched = start_chromium(stand_in_.string(), o);
  ASSERT_FALSE(launched.ok());
  EXPECT_NE(launched.error().message.find("names no host"), std::string::npos)
      << launched.error().message;
  EXPECT_FALSE(fs::exists(stand_in_.string() + ".args"));
}

}  // namespace
