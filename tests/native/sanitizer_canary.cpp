// Built only in the sanitizer build: one signed overflow, which must stop the program there.
// If it prints "survived", the sanitizers are not in force (or they recover).
#include <cstdio>
#include <cstdlib>

int main(int argc, char**) {
  int big = 2147483600 + argc * 100;  // argc is 1: past INT_MAX
  std::printf("%d\n", big);
  std::puts("survived");
  return EXIT_SUCCESS;
}
