// Keeps Wine's desktop process (explorer.exe /desktop) up for the web-view
// benchmark's whole run, as a Windows session's desktop always is. Without
// it, every start that makes a window waits for Wine to start that process
// again, which is no cost of the program started. Ends when its standard
// input closes.
#include <windows.h>

#include <cstdio>

int main() {
  ::GetDesktopWindow();
  while (std::getchar() != EOF) {
  }
  return 0;
}
