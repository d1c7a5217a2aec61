// norvessa-devtunnel: the tunnel-service stand-in alone, for the Windows build, where it
// serves a named pipe (see norvessa-devstack tunnel --help for its options).
#include "devstack.h"

int main(int argc, char** argv) { return norvessa::devstack::RunTunnel(argc, argv); }
