// The dev bridge: the page server on a loopback address that the developer or a test harness
// names, with a token of its choosing or one made and printed here. Development builds only.
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "core/buildinfo.h"
#include "core/encoding.h"
#include "shell/internal.h"

namespace norvessa::shell::internal {

namespace {

Result<ServeAddress> ParseAddress(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail("address must be HOST:PORT");
  ServeAddress a;
  a.host = std::string(text.substr(0, colon));
  std::string_view port = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
  if (ec != std::errc() || end != port.data() + port.size() || port.empty() || a.port < 0 ||
      a.port > 65535)
    return Fail("bad port \"" + std::string(port) + "\"");
  static constexpr std::pair<std::string_view, std::string_view> kLoopback[] = {
      {"127.0.0.1", "127.0.0.1"}, {"localhost", "127.0.0.1"}, {"[::1]", "::1"}};
  for (auto [name, bind] : kLoopback) {
    if (a.host == name) a.bind = bind;
  }
  if (a.bind.empty()) return Fail("host \"" + a.host + "\" is not a loopback address");
  return a;
}

const char* TokenFromEnv() {
  const char* env = std::getenv("NORVESSA_BRIDGE_TOKEN");
  return env != nullptr && *env != '\0' ? env : nullptr;
}

}  // namespace

Result<std::shared_ptr<DevBridge>> StartDevBridge(std::string_view address,
                                                  std::shared_ptr<const Bindings> bindings,
                                                  std::weak_ptr<Runtime> runtime) {
  auto wrap = [](const Error& e) { return Fail(Error::Wrap("shell: dev bridge", e)); };
  if (!buildinfo::IsDev()) return wrap(Error("only development builds have a dev bridge"));
  auto addr = ParseAddress(address);
  if (!addr) return wrap(addr.error());
  const char* given = TokenFromEnv();
  auto token = given ? Result<std::string>(std::string(given)) : NewSecret();
  if (!token) return wrap(token.error());
  auto bridge = StartPageServer(*addr, std::move(*token), std::move(bindings), std::move(runtime));
  if (!bridge) return wrap(bridge.error());
  // The one place the token is ever shown: the developer opens this address. Given in the
  // environment, the one who gave it knows it already.
  std::string line = "dev bridge: " + (given ? (*bridge)->url() : (*bridge)->PageAddress());
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  encoding::Wipe(line);
  return *bridge;
}

}  // namespace norvessa::shell::internal
