#include <cstdlib>

#include "app/app.h"
#include "core/buildinfo.h"
#include "keychain/keychain.h"
#include "svcclient/svcclient.h"

namespace norvessa::app {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Local stand-ins for the outside targets, honoured only by development builds.
std::string DevOverride(const char* name) { return buildinfo::IsDev() ? Env(name) : ""; }

}  // namespace

bool containsArg(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args) {
    if (a == flag) return true;
    if (a.size() > flag.size() && a.starts_with(flag) && a[flag.size()] == '=') return true;
  }
  return false;
}

bool devTLSFromEnv() { return buildinfo::IsDev() && Env("NORVESSA_DEV") == "1"; }

std::shared_ptr<App> NewApp() {
  std::string origin = Env("NORVESSA_API");
  if (origin.empty()) origin = kDefaultAPIOrigin;
  auto client = api::Client::New(origin, devTLSFromEnv(), std::make_shared<keychain::Store>());
  client->SetUserAgent("Norvessa/" + buildinfo::Version() + " (windows)");
  (void)client->RestoreFromStore();

  std::string socket = DevOverride("NORVESSA_DEV_TUNNEL_SOCKET");
  auto svc = std::make_shared<svcclient::Client>(socket.empty() ? svcclient::New()
                                                                : svcclient::Client(socket));
  Deps deps;
  deps.api = client;
  deps.tunnel = tunnel::New(client, svc);
  deps.notifier = notify::Desktop();
  if (auto port = DevOverride("NORVESSA_DEV_PROBE_PORT"); !port.empty()) {
    int p = std::atoi(port.c_str());
    if (p > 0 && p < 65536) deps.probe_port = uint16_t(p);
  }
  if (auto canary = DevOverride("NORVESSA_DEV_LEAK_CANARY"); !canary.empty())
    deps.leak_canary = canary;
  if (auto v6 = DevOverride("NORVESSA_DEV_LEAK_IPV6"); !v6.empty()) deps.leak_ipv6 = v6;
  return std::make_shared<App>(std::move(deps));
}

}  // namespace norvessa::app
