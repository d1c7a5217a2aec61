/*
 * Builds the real App from the environment. It picks the account-service origin, creates the
 * account client over the keychain store and restores any stored session, then creates the
 * tunnel-service client and manager and the desktop notifier. In development builds only,
 * NORVESSA_DEV_* variables replace the tunnel socket, the probe port and the leak-test targets;
 * the `if constexpr` branches keep that code out of release builds.
 */
#include <cstdlib>

#include "app/app.h"
#include "core/buildinfo.h"
#include "keychain/keychain.h"
#include "svcclient/svcclient.h"

namespace norvessa::app {
namespace {

// An unset variable reads as empty text, so every caller here treats unset and set-but-empty
// alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Local stand-ins for the outside targets, in development builds only: a release build has
// neither the variables' names nor the code that reads them.
struct DevOverrides {
  std::string tunnel_socket, probe_port, leak_canary, leak_ipv6;
};

DevOverrides ReadDevOverrides() {
  DevOverrides o;
  if constexpr (buildinfo::kDevBuild) {
    o.tunnel_socket = Env("NORVESSA_DEV_TUNNEL_SOCKET");
    o.probe_port = Env("NORVESSA_DEV_PROBE_PORT");
    o.leak_canary = Env("NORVESSA_DEV_LEAK_CANARY");
    o.leak_ipv6 = Env("NORVESSA_DEV_LEAK_IPV6");
  }
  return o;
}

}  // namespace

bool containsArg(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args) {
    if (a == flag) return true;
    // The length check keeps `a[flag.size()]` in range. For example, flag "--x" matches "--x" and
    // "--x=1" but not "--xy".
    if (a.size() > flag.size() && a.starts_with(flag) && a[flag.size()] == '=') return true;
  }
  return false;
}

bool devTLSFromEnv() {
  if constexpr (buildinfo::kDevBuild) return Env("NORVESSA_DEV") == "1";
  return false;
}

std::shared_ptr<App> NewApp() {
  std::string origin = Env("NORVESSA_API");
  if (origin.empty()) origin = kDefaultAPIOrigin;
  auto client = api::Client::New(origin, devTLSFromEnv(), std::make_shared<keychain::Store>());
  client->SetUserAgent("Norvessa/" + buildinfo::Version() + " (windows)");
  (void)client->RestoreFromStore();

  const DevOverrides dev = ReadDevOverrides();
  auto svc = std::make_shared<svcclient::Client>(
      dev.tunnel_socket.empty() ? svcclient::New() : svcclient::Client(dev.tunnel_socket));
  Deps deps;
  deps.api = client;
  deps.tunnel = tunnel::New(client, svc);
  deps.notifier = notify::Desktop();
  if (!dev.probe_port.empty()) {
    // `atoi` yields 0 for non-numeric text, which the range check rejects, so a bad value such as
    // "abc" or "70000" keeps the default port.
    int p = std::atoi(dev.probe_port.c_str());
    if (p > 0 && p < 65536) deps.probe_port = uint16_t(p);
  }
  if (!dev.leak_canary.empty()) deps.leak_canary = dev.leak_canary;
  if (!dev.leak_ipv6.empty()) deps.leak_ipv6 = dev.leak_ipv6;
  return std::make_shared<App>(std::move(deps));
}

}  // namespace norvessa::app
