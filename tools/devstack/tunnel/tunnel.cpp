#include <cstdio>

#include "devstack.h"

namespace norvessa::devstack {

int RunTunnel(int, char**) {
  std::fprintf(stderr, "norvessa-devstack tunnel: not built yet\n");
  return 1;
}

}  // namespace norvessa::devstack
