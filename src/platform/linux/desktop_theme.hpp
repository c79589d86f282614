#pragma once

#include <string>
#include <vector>

namespace ulmaren::platform::linux_backend {

// The look the member chose in the desktop's settings, as GTK programs get it:
// GNOME's settings (GSettings) and GTK's own settings file.
struct DesktopTheme {
  std::string gtk_theme;       // org.gnome.desktop.interface gtk-theme
  std::string file_theme;      // gtk-theme-name of $XDG_CONFIG_HOME/gtk-3.0/settings.ini
  bool high_contrast = false;  // org.gnome.desktop.a11y.interface high-contrast
};

// Reads the desktop's choice; a schema, key or file that is absent counts as
// no choice.
DesktopTheme read_desktop_theme();

// A theme made for reading: high or low contrast, large print (GNOME's
// HighContrast and HighContrastInverse, MATE's ContrastHigh and LargePrint
// families, and their like).
bool is_accessibility_theme(const std::string& name);

// What the web view's environment adds for GTK: a dark theme, so that its
// window is dark before the page draws, unless the program was given a theme
// (`gtk_theme_variable`, the value of GTK_THEME, or null) or the desktop's is
// an accessibility one, which Chromium and its file chooser then follow.
std::vector<std::string> gtk_theme_environment(const DesktopTheme& desktop,
                                               const char* gtk_theme_variable);

}  // namespace ulmaren::platform::linux_backend
