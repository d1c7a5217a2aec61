// The body of a POST /__bridge/call, as a page or any local program may send it: decoded the
// way the dev bridge decodes it (one JSON object with a string "name" and "args") and
// dispatched through shell::Bindings, which checks the argument count and decodes every
// argument into its parameter type. The table binds every operation the application binds,
// under the same names and with the same parameter and result types; the operations
// themselves are stand-ins that hand their decoded arguments back, so the fuzzer reaches the
// decoding and the encoding of results, and no operation's effects (sign-in, connects,
// probes, file writes).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/app.h"
#include "shell/shell.h"

namespace {

using namespace norvessa;

shell::Bindings MakeTable() {
  shell::Bindings b;
  auto toggle = [](std::string error) {
    app::ToggleResult r;
    r.Error = std::move(error);
    return r;
  };
  b.Bind("About", [] { return app::AboutInfo{}; });
  b.Bind("Login", [](std::string email, std::string password) {
    app::LoginResult r;
    r.Code = std::move(email);
    r.Message = std::move(password);
    return r;
  });
  b.Bind("Logout", [] {});
  b.Bind("IsLoggedIn", [] { return false; });
  b.Bind("Me", [] { return app::MeResult{}; });
  b.Bind("ListServers", [] { return app::ListServersResult{}; });
  b.Bind("Connect", [](std::string id) {
    app::ConnectResult r;
    r.Error = std::move(id);
    return r;
  });
  b.Bind("Disconnect", [] {});
  b.Bind("QuickConnect", [] { return app::ConnectResult{}; });
  b.Bind("ConnectedAt", [] { return int64_t{0}; });
  b.Bind("GetTunnelStatus", [] { return tunnel::Status{}; });
  b.Bind("IsWireGuardInstalled", [] { return true; });
  b.Bind("VerifyConnection", [] { return app::VerifyResult{}; });
  b.Bind("CurrentThroughput", [] { return app::Throughput{}; });
  b.Bind("GetSettings", [] { return app::SettingsView{}; });
  b.Bind("SetAutoLaunch", [toggle](bool on) { return toggle(on ? "on" : "off"); });
  b.Bind("SetTheme", [toggle](std::string theme) { return toggle(std::move(theme)); });
  b.Bind("GetPlaces", [] { return app::PlacesView{}; });
  b.Bind("ToggleFavorite", [](std::string id) {
    app::PlacesResult r;
    r.Error = std::move(id);
    return r;
  });
  b.Bind("GetBandwidthToday", [] { return app::BandwidthTodayResult{}; });
  b.Bind("GetPrivacyPrefs", [] { return app::PrivacyPrefs{}; });
  b.Bind("SetPrivacyPrefs", [](app::PrivacyPrefs p) { return p; });
  b.Bind("GetAllowlist", [] { return app::AllowlistResult{}; });
  b.Bind("AddAllowlistDomain", [](std::string d) {
    app::AllowlistResult r;
    r.Error = std::move(d);
    return r;
  });
  b.Bind("RemoveAllowlistDomain", [](std::string d) {
    app::AllowlistResult r;
    r.Error = std::move(d);
    return r;
  });
  b.Bind("RunLeakTests", [] { return app::LeakTestResult{}; });
  b.Bind("ProbeServers", [] { return app::ProbeResult{}; });
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const shell::Bindings table = MakeTable();
  auto body = json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!body || !body->is_object()) return 0;
  auto name = body->find("name");
  if (name == body->end() || !name->is_string()) return 0;
  auto args = body->find("args");
  json::Value none;
  auto result = table.Call(name->get_ref<const std::string&>(), args == body->end() ? none : *args);
  // The answer goes out as JSON text, whatever the arguments held.
  if (result) (void)result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
