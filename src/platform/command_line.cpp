/*
 * Builds Windows command lines from argument lists, with one quoting rule for the C runtime's
 * parser and another for msiexec, and tells by name whether a program is msiexec. The functions
 * share no state; choosing between the two builders is left to the caller.
 */
#include "platform/command_line.hpp"

namespace ulmaren::platform {

std::string quote_windows_argument(std::string_view arg) {
  // An empty argument goes on to become a pair of quotes, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string quoted = "\"";
  for (std::size_t i = 0; i < arg.size(); ++i) {
    // Backslashes are special only before a quote, so a run is counted first: one before a quote
    // becomes three, one before a letter stays one.
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      // They precede the closing quote, so each must be doubled.
      quoted.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    quoted += arg[i];
  }
  quoted += '"';
  return quoted;
}

std::string windows_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    line += quote_windows_argument(arg);
  }
  return line;
}

std::string msiexec_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    const bool needs_quotes = arg.empty() || (arg.find_first_of(" \t") != std::string::npos &&
                                              arg.find('"') == std::string::npos);
    line += needs_quotes ? "\"" + arg + "\"" : arg;
  }
  return line;
}

bool is_msiexec(std::string_view program) {
  const auto slash = program.find_last_of("\\/");
  std::string name(slash == std::string_view::npos ? program : program.substr(slash + 1));
  // Folds ASCII letters only, so the result does not depend on the locale.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name == "msiexec" || name == "msiexec.exe";
}

}  // namespace ulmaren::platform
