#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ulmaren::platform {

// Quotes one argument so that the C runtime's command-line parser
// (CommandLineToArgvW) gives it back unchanged; plain words stay as they are.
std::string quote_windows_argument(std::string_view arg);
// The arguments joined by single blanks, each quoted as above.
std::string windows_command_line(const std::vector<std::string>& args);

// The arguments as msiexec reads them: msiexec parses its own command line,
// so its options and PROPERTY="..." assignments (which carry msiexec's own
// quoting) stand as they are, and only a token with blanks but no quote of
// its own, such as a package path under a user folder with a blank in its
// name, is put in double quotes.
std::string msiexec_command_line(const std::vector<std::string>& args);

// True when `program` names msiexec, with or without a folder and ".exe".
bool is_msiexec(std::string_view program);

}  // namespace ulmaren::platform
