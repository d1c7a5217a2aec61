#include <cstdio>

#include "devstack.h"

namespace norvessa::devstack {

int RunAccount(int, char**) {
  std::fprintf(stderr, "norvessa-devstack account: not built yet\n");
  return 1;
}

}  // namespace norvessa::devstack
