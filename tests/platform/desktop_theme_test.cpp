// Whether the web view starts with the dark GTK theme: only where the member
// has not chosen an accessibility theme in the desktop's settings. The
// reading runs against GNOME's real settings (GSettings over dconf on the
// session bus that with_session.sh starts) and a real GTK settings file.

#include "platform/linux/desktop_theme.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using ulmaren::platform::linux_backend::DesktopTheme;
using ulmaren::platform::linux_backend::gtk_theme_environment;
using ulmaren::platform::linux_backend::is_accessibility_theme;
using ulmaren::platform::linux_backend::read_desktop_theme;

const std::vector<std::string> kDark = {"GTK_THEME=Adwaita:dark"};

TEST(DesktopThemeRules, AccessibilityThemesAreTheContrastAndLargePrintOnes) {
  const struct {
    const char* name;
    bool accessibility;
  } cases[] = {
      {"HighContrast", true},  {"HighContrastInverse", true},
      {"ContrastHigh", true},  {"ContrastHighLargePrint", true},
      {"LargePrint", true},    {"LowContrast", true},
      {"highcontrast", true},  {"High Contrast", true},
      {"large-print", true},   {"Adwaita", false},
      {"Adwaita-dark", false}, {"Arc-Dark", false},
      {"Breeze", false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_accessibility_theme(c.name), c.accessibility) << c.name;
}

TEST(DesktopThemeRules, TheDarkStartGivesWayToAChosenThemeAndToAnAccessibilityOne) {
  const struct {
    const char* what;
    DesktopTheme desktop;
    const char* gtk_theme_variable;
    std::vector<std::string> environment;
  } cases[] = {
      {"nothing chosen", {}, nullptr, kDark},
      {"GNOME's default theme", {"Adwaita", "", false}, nullptr, kDark},
      {"a dark theme", {"Adwaita-dark", "Arc-Dark", false}, nullptr, kDark},
      {"an empty GTK_THEME", {"Adwaita", "", false}, "", kDark},
      {"GTK_THEME given", {}, "Breeze", {}},
      {"GNOME's high-contrast switch", {"Adwaita", "", true}, nullptr, {}},
      {"a high-contrast GNOME theme", {"HighContrast", "", false}, nullptr, {}},
      {"a large-print theme in GTK's settings file",
       {"Adwaita", "ContrastHighLargePrint", false},
       nullptr,
       {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gtk_theme_environment(c.desktop, c.gtk_theme_variable), c.environment) << c.what;
}

// Needs with_session.sh: its own home, and a session bus where dconf starts.
class DesktopThemeReading : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("ULMAREN_TEST_SESSION_DIR"), nullptr) << "run through with_session.sh";
    settings_file_ =
        std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "gtk-3.0" / "settings.ini";
  }
  static void gsettings(const std::string& args) {
    ASSERT_EQ(std::system(("gsettings " + args).c_str()), 0) << args;
  }
  void write_settings_file(const std::string& theme) {
    std::filesystem::create_directories(settings_file_.parent_path());
    std::ofstream(settings_file_) << "[Settings]\ngtk-theme-name=" << theme
                                  << "\ngtk-font-name=Cantarell 11\n";
  }
  std::filesystem::path settings_file_;
};

TEST_F(DesktopThemeReading, ReadsWhatTheDesktopsSettingsHold) {
  auto theme = read_desktop_theme();
  EXPECT_EQ(theme.gtk_theme, "Adwaita") << "GNOME's default";
  EXPECT_FALSE(theme.high_contrast);
  EXPECT_EQ(theme.file_theme, "");
  EXPECT_EQ(gtk_theme_environment(theme, nullptr), kDark);

  gsettings("set org.gnome.desktop.a11y.interface high-contrast true");
  theme = read_desktop_theme();
  EXPECT_TRUE(theme.high_contrast);
  EXPECT_EQ(gtk_theme_environment(theme, nullptr), std::vector<std::string>{});
  gsettings("reset org.gnome.desktop.a11y.interface high-contrast");

  gsettings("set org.gnome.desktop.interface gtk-theme HighContrastInverse");
  theme = read_desktop_theme();
  EXPECT_EQ(theme.gtk_theme, "HighContrastInverse");
  EXPECT_FALSE(theme.high_contrast);
  EXPECT_EQ(gtk_theme_environment(theme, nullptr), std::vector<std::string>{});
  gsettings("reset org.gnome.desktop.interface gtk-theme");

  write_settings_file("ContrastHighLargePrint");
  theme = read_desktop_theme();
  EXPECT_EQ(theme.file_theme, "ContrastHighLargePrint");
  EXPECT_EQ(gtk_theme_environment(theme, nullptr), std::vector<std::string>{});
  write_settings_file("Arc-Dark");
  EXPECT_EQ(gtk_theme_environment(read_desktop_theme(), nullptr), kDark);
}

}  // namespace
