/*
 * Gathers theme names and a contrast flag from GSettings and GTK's settings file, then decides
 * whether a child process gets a dark GTK theme in its environment. Reading and deciding are
 * separate: gtk_theme_environment() works only from its arguments. Lookups that find nothing yield
 * an empty string or false, which never counts as an accessibility theme.
 */
#include "platform/linux/desktop_theme.hpp"

#include <gio/gio.h>

#include <cctype>
#include <filesystem>
#include <memory>

namespace ulmaren::platform::linux_backend {
namespace {

struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct KeyFileFree {
  void operator()(GKeyFile* f) const { g_key_file_free(f); }
};

// GSettings aborts the program on a schema or key it does not know, so both
// are looked up first.
std::unique_ptr<GSettings, GObjectUnref> settings_with_key(const char* schema_id, const char* key) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  // TRUE extends the search to the parent sources, so a schema installed in another data directory
  // is found too.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schema_id, TRUE);
  if (schema == nullptr) return nullptr;
  const bool known = g_settings_schema_has_key(schema, key);
  std::unique_ptr<GSettings, GObjectUnref> settings(
      known ? g_settings_new_full(schema, nullptr, nullptr) : nullptr);
  // The lookup's reference is ours to drop whether or not the key exists; a GSettings object made
  // above holds its own.
  g_settings_schema_unref(schema);
  return settings;
}

std::string string_setting(const char* schema_id, const char* key) {
  auto settings = settings_with_key(schema_id, key);
  if (!settings) return {};
  gchar* value = g_settings_get_string(settings.get(), key);
  // Copied before g_free() releases the buffer GLib allocated.
  std::string out = value != nullptr ? value : "";
  g_free(value);
  return out;
}

bool bool_setting(const char* schema_id, const char* key) {
  auto settings = settings_with_key(schema_id, key);
  return settings && g_settings_get_boolean(settings.get(), key);
}

std::string settings_file_theme() {
  const auto file = std::filesystem::path(g_get_user_config_dir()) / "gtk-3.0" / "settings.ini";
  std::unique_ptr<GKeyFile, KeyFileFree> keys(g_key_file_new());
  // A missing or malformed file ends here as an empty name; the key file is still freed by its
  // owner.
  if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) return {};
  gchar* value = g_key_file_get_string(keys.get(), "Settings", "gtk-theme-name", nullptr);
  std::string out = value != nullptr ? value : "";
  g_free(value);
  return out;
}

}  // namespace

DesktopTheme read_desktop_theme() {
  DesktopTheme theme;
  theme.gtk_theme = string_setting("org.gnome.desktop.interface", "gtk-theme");
  theme.high_contrast = bool_setting("org.gnome.desktop.a11y.interface", "high-contrast");
  theme.file_theme = settings_file_theme();
  return theme;
}

bool is_accessibility_theme(const std::string& name) {
  std::string folded;
  for (char c : name) {
    // Separators and case are dropped so that spellings match: "High-Contrast" becomes
    // "highcontrast" and "Large_Print" becomes "largeprint". The cast to unsigned char matters,
    // since std::tolower is undefined for negative values.
    if (c != ' ' && c != '-' && c != '_')
      folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return folded.find("contrast") != std::string::npos ||
         folded.find("largeprint") != std::string::npos;
}

std::vector<std::string> gtk_theme_environment(const DesktopTheme& desktop,
                                               const char* gtk_theme_variable) {
  // A variable set to an empty string counts as unset and goes on to the checks below.
  if (gtk_theme_variable != nullptr && gtk_theme_variable[0] != '\0') return {};
  // One sign is enough: "Adwaita" from GSettings with "HighContrast" in the file still adds
  // nothing.
  if (desktop.high_contrast || is_accessibility_theme(desktop.gtk_theme) ||
      is_accessibility_theme(desktop.file_theme)) {
    return {};
  }
  return {"GTK_THEME=Adwaita:dark"};
}

}  // namespace ulmaren::platform::linux_backend
