// Plays another user who can write to a folder: exchanges two entries of it
// over and over for a while, then prints how many times it did.
#include <fcntl.h>
#include <stdio.h>

#include <chrono>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s A B SECONDS\n", argv[0]);
    return 64;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
  unsigned long swaps = 0;
  while (std::chrono::steady_clock::now() < end)
    if (::renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) == 0) ++swaps;
  std::printf("%lu\n", swaps);
  return swaps > 0 ? 0 : 1;
}
