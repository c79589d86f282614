// Windows' schtasks as it answers on a machine where no scheduled task
// exists, for the update loop under Wine: Wine's own schtasks answers /QUERY
// and /RUN with status 0 and does nothing, so with it an update would take a
// task that is not there for one that installed the package. The test puts
// this program in its place in the loop's Wine prefix.
//
// Each call appends its arguments, as CommandLineToArgvW splits its command
// line, to the file named by ULMAREN_SCHTASKS_RECORD (a JSON array of UTF-8
// strings per line), then ends with status 1 and the message Windows gives
// for a task that does not exist.

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "utf8_text.hpp"

namespace {

using ulmaren::windows_test::utf8;

void record_call() {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args == nullptr) return;
  nlohmann::json recorded = nlohmann::json::array();
  for (int i = 1; i < count; ++i) recorded.push_back(utf8(args[i]));
  ::LocalFree(args);

  wchar_t target[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableW(L"ULMAREN_SCHTASKS_RECORD", target, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  FILE* out = ::_wfopen(target, L"ab");
  if (out == nullptr) return;
  const std::string line = recorded.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), out);
  std::fclose(out);
}

}  // namespace

int wmain() {
  record_call();
  std::fputs("ERROR: The system cannot find the file specified.\n", stderr);
  return 1;
}
