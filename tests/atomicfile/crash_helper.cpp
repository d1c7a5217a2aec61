// Rewrites one file through atomicfile::WriteFile in an endless loop, each version numbered
// one above the last, until it is killed. Version k is "k\n" followed by a run of one letter
// chosen by k, so a reader can tell a whole version from a mix of two.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "atomicfile/atomicfile.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string path = argv[1];
  const size_t size = std::strtoul(argv[2], nullptr, 10);
  std::ifstream in(path, std::ios::binary);
  unsigned long long k = 0;
  if (!(in >> k)) return 3;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    ++k;
    std::string data = std::to_string(k) + "\n" + std::string(size, char('a' + k % 26));
    if (!norvessa::atomicfile::WriteFile(path, data, 0644)) return 4;
  }
}
