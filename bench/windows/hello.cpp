// The baseline of the Windows start-up benchmark: the least a mingw-w64 C++
// program does, built and linked like ulmaren.exe (static runtimes, windowed).
#include <cstdio>

int main() {
  std::fputs("hello\n", stdout);
  return 0;
}
