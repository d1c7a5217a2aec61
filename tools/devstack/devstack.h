// The two services of norvessa-devstack; each takes its own arguments (argv[0] is its name).
#pragma once

namespace norvessa::devstack {

int RunAccount(int argc, char** argv);
int RunTunnel(int argc, char** argv);

}  // namespace norvessa::devstack
