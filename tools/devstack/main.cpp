// norvessa-devstack: local stand-ins for the two outside services, for development, the demo
// and the tests.
//   norvessa-devstack account --listen 127.0.0.1:8080 --seed <file> ...
//   norvessa-devstack tunnel --socket <path> ...
#include <cstdio>
#include <cstring>

#include "devstack.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "account") == 0)
    return norvessa::devstack::RunAccount(argc - 1, argv + 1);
  if (argc >= 2 && std::strcmp(argv[1], "tunnel") == 0)
    return norvessa::devstack::RunTunnel(argc - 1, argv + 1);
  std::fprintf(stderr, "usage: norvessa-devstack account|tunnel [options]\n");
  return 2;
}
