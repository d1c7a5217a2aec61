// Signs in as the program itself does, through the account client with the Secret Service token
// store, so that a program started afterwards restores the session: the package tests drive the
// installed program through its tray, and a release build has no other way in than its window.
//   package_signin EMAIL PASSWORD    (NORVESSA_API names the account service; https only)
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "api/api.h"
#include "core/context.h"
#include "keychain/keychain.h"

int main(int argc, char** argv) {
  using namespace norvessa;
  const char* origin = std::getenv("NORVESSA_API");
  if (argc != 3 || origin == nullptr) {
    std::fprintf(stderr, "usage: NORVESSA_API=ORIGIN package_signin EMAIL PASSWORD\n");
    return 2;
  }
  auto client = api::Client::New(origin, false, std::make_shared<keychain::Store>());
  if (auto r = client->Login(Context::Background(), argv[1], argv[2]); !r) {
    std::fprintf(stderr, "package_signin: %s\n", r.error().message().c_str());
    return 1;
  }
  // Login keeps the session even when the store fails; the tests need it stored.
  auto stored = keychain::Store().Load();
  if (!stored) {
    std::fprintf(stderr, "package_signin: the tokens were not stored: %s\n",
                 stored.error().message().c_str());
    return 1;
  }
  return 0;
}
