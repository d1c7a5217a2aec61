// The main of the tests that run in a private network (see testnet.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testnet.h"

int main(int argc, char** argv) {
  std::string err;
  if (!norvessa::testnet::EnterPrivateNetwork(&err)) {
    std::fprintf(stderr, "cannot make the private test network: %s\n", err.c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
