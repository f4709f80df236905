#include <cstdio>

int main() {
  std::puts("tarsel: the command line is not wired yet");
  return 0;
}
