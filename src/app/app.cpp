#include "app/app.h"

#include "autostart/autostart.h"
#include "core/buildinfo.h"
#include "places/places.h"
#include "settings/settings.h"

namespace norvessa::app {
namespace {

using namespace std::chrono_literals;

// The pauses before each try of an automatic reconnect; the last one repeats.
constexpr std::chrono::seconds kReconnectPauses[] = {1s, 2s, 4s, 8s, 16s, 30s};
// How often a reconnect looks whether an offline underlay is back, or a new tunnel's handshake.
constexpr auto kOfflineLook = 1s;
// How many looks a new tunnel gets for its handshake before the next try: WireGuard retries a
// handshake every 5 s, so two retries and some.
constexpr int kHandshakeLooks = 12;
constexpr char kDisconnectedMeanwhile[] = "disconnected while connecting";

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

PrivacyPrefs FromUserPrefs(const api::UserPrefs& p) {
  return PrivacyPrefs{true, p.DNSFilterOn, p.ExcludedCIDRs, p.LANAccessEnabled, ""};
}

PrivacyPrefs PrivacyFailure(const Error& e) {
  PrivacyPrefs out;
  out.Error = e.message();
  return out;
}

AllowlistResult AllowlistFrom(const Result<std::optional<std::vector<std::string>>>& r) {
  if (!r) return AllowlistResult{false, std::nullopt, r.error().message()};
  return AllowlistResult{true, *r, ""};
}

}  // namespace

bool refusesSession(const Error& err) {
  const auto* e = err.as<api::APIError>();
  if (e == nullptr) return false;
  return e->Status >= 400 && e->Status < 500 && e->Status != 408 && e->Status != 429;
}

const Error& ErrNoContext() {
  static const Error e("app: not started");
  return e;
}

std::pair<std::string, std::string> buildVCSInfo(
    const std::vector<std::pair<std::string, std::string>>& settings) {
  std::string commit, time;
  for (const auto& [key, value] : settings) {
    if (key == "vcs.revision") commit = value.substr(0, 12);
    if (key == "vcs.time") time = value;
  }
  return {commit, time};
}

App::App(Deps deps) : deps_(std::move(deps)) {}

App::~App() { EndReconnecting(); }

void App::startup(std::shared_ptr<shell::Runtime> runtime) {
  {
    std::lock_guard lock(runtimeMu_);
    runtime_ = std::move(runtime);
  }
  auto c = ctx();
  if (!c || !deps_.api->IsLoggedIn()) return;
  auto me = deps_.api->Me(*c);
  if (!me && refusesSession(me.error())) (void)deps_.api->Logout(*c);
}

std::shared_ptr<shell::Runtime> App::runtime() const {
  std::lock_guard lock(runtimeMu_);
  return runtime_;
}

Result<Context> App::ctx() const {
  auto rt = runtime();
  if (!rt) return Fail(ErrNoContext());
  return rt->context();
}

AboutInfo App::About() {
  auto [commit, time] =
      buildVCSInfo(deps_.build_settings ? *deps_.build_settings : buildinfo::Settings());
  return AboutInfo{buildinfo::Version(), commit, time, deps_.api->BaseURL(), kHomeURL,
                   kPrivacyURL,          kTOSURL};
}

LoginResult App::Login(const std::string& email, const std::string& password) {
  auto c = ctx();
  Result<> r = c ? deps_.api->Login(*c, email, password) : Result<>(Fail(c.error()));
  if (r) return LoginResult{true, "", ""};
  if (const auto* api = r.error().as<api::APIError>())
    return LoginResult{false, api->Code, api->Message};
  return LoginResult{false, "network", r.error().message()};
}

void App::Logout() {
  // Nothing is brought back for an account that is gone.
  {
    std::lock_guard lock(mu_);
    lastServer_.clear();
    ++userGen_;
    for (auto& [k, task] : reconnects_) task->RaiseStop();
  }
  // Signing out locally does not need the context; the request to end the session does.
  auto c = ctx();
  (void)deps_.api->Logout(c ? *c : Context::Background());
}

bool App::IsLoggedIn() { return deps_.api->IsLoggedIn(); }

MeResult App::Me() {
  auto c = ctx();
  if (!c) return MeResult{false, std::nullopt, c.error().message()};
  auto me = deps_.api->Me(*c);
  if (!me) return MeResult{false, std::nullopt, me.error().message()};
  return MeResult{true, std::move(*me), ""};
}

ListServersResult App::ListServers() {
  auto c = ctx();
  if (!c) return ListServersResult{false, {}, c.error().message()};
  auto s = deps_.api->ListServers(*c);
  if (!s) return ListServersResult{false, {}, s.error().message()};
  return ListServersResult{true, std::move(*s), ""};
}

ConnectResult App::Connect(const std::string& serverID) {
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    gen = userGen_;
  }
  return connectAs(serverID, gen, false, false);
}

ConnectResult App::connectAs(const std::string& serverID, uint64_t gen, bool quiet, bool replace) {
  auto c = ctx();
  if (!c) {
    if (!quiet) deps_.notifier->Errorf(c.error().message());
    return ConnectResult{false, c.error().message()};
  }
  // A Disconnect cancels the connect's calls, so one stuck on the account service ends now.
  auto [cctx, cancel] = WithCancel(*c);
  uint64_t flight;
  {
    std::lock_guard lock(mu_);
    flight = ++nextFlight_;
    inFlight_.emplace(flight, cancel);
    if (gen != userGen_) cancel();
  }
  Result<> r =
      replace ? deps_.tunnel->Reconnect(cctx, serverID) : deps_.tunnel->Connect(cctx, serverID);
  std::string country = r ? lookupCountry(serverID) : "";
  bool overtaken;
  {
    // Judged under the same lock as Disconnect's clearing, so a Disconnect is either before
    // this (the connect is undone) or after it (it finds the connection and ends it).
    std::lock_guard lock(mu_);
    inFlight_.erase(flight);
    overtaken = gen != userGen_;
    if (r && !overtaken) {
      connectedAt_ = deps_.now();
      lastCountry_ = country;
      lastServer_ = serverID;
    }
  }
  cancel();
  if (overtaken) {
    // The user said disconnect while this ran: whatever it brought up goes, quietly; the
    // Disconnect has told the user already.
    (void)deps_.tunnel->Disconnect(*c);
    return ConnectResult{false, kDisconnectedMeanwhile};
  }
  if (!r) {
    if (!quiet) deps_.notifier->Errorf(r.error().message());
    return ConnectResult{false, r.error().message()};
  }
  // No request may ride a connection opened over the old route.
  deps_.api->CloseIdleConnections();
  (void)places::AddRecent(serverID);
  {
    // A Disconnect that came after the check above has taken the tunnel down (the manager
    // held it as connected by then); its notification and this one are ordered by notifyMu_,
    // so "connected" never follows its "disconnected".
    std::lock_guard order(notifyMu_);
    {
      std::lock_guard lock(mu_);
      overtaken = gen != userGen_;
    }
    if (overtaken) return ConnectResult{false, kDisconnectedMeanwhile};
    // A reconnect's try announces the tunnel once it carries something (reconnectLoop).
    if (!quiet) deps_.notifier->Connected(country);
  }
  return ConnectResult{true, ""};
}

void App::Disconnect() {
  // Cleared before the tunnel is asked to go down, so the status poller never announces a
  // user's own disconnect as a drop; the number moved on tells a connect in flight (or a
  // reconnect's try) that its result is to be undone.
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    connectedAt_.reset();
    lastCountry_.clear();
    lastServer_.clear();
    ++userGen_;
    for (auto& [k, cancel] : inFlight_) cancels.push_back(cancel);
    for (auto& [k, task] : reconnects_) task->RaiseStop();
  }
  for (auto& cancel : cancels) cancel();
  auto c = ctx();
  (void)deps_.tunnel->Disconnect(c ? *c : Context::Background());
  deps_.api->CloseIdleConnections();
  std::lock_guard order(notifyMu_);
  deps_.notifier->Disconnected();
}

ConnectResult App::QuickConnect() {
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    gen = userGen_;
  }
  auto cache = ProbeCache();
  if (cache->empty()) {
    auto c = ctx();
    if (!c) return ConnectResult{false, c.error().message()};
    auto servers = deps_.api->ListServers(*c);
    if (!servers) return ConnectResult{false, servers.error().message()};
    // Walk the result stored here, not whatever another task may have stored since.
    auto fresh = std::make_shared<const std::vector<probe::Result>>(probe(*c, *servers));
    storeProbeCache(fresh);
    cache = std::move(fresh);
  }
  for (const auto& r : *cache) {
    if (r.LatencyMs >= 0) return connectAs(r.Server.ID, gen, false, false);
  }
  return ConnectResult{false, "no reachable exits"};
}

std::string App::lookupCountry(const std::string& serverID) {
  std::lock_guard lock(probeMu_);
  for (const auto& r : *probeCache_) {
    if (r.Server.ID == serverID) return r.Server.CountryCode;
  }
  return "";
}

int64_t App::ConnectedAt() {
  std::lock_guard lock(mu_);
  return connectedAt_ ? UnixMillis(*connectedAt_) : 0;
}

tunnel::Status App::GetTunnelStatus() {
  auto st = deps_.tunnel->Status();
  st.Reconnecting = Reconnecting();
  return st;
}

bool App::IsWireGuardInstalled() { return deps_.tunnel->Available(); }

VerifyResult App::VerifyConnection() {
  VerifyResult out;
  out.OK = true;
  auto st = deps_.tunnel->Status();
  if (!st.Connected) return out;
  out.Connected = true;
  out.KillSwitchActive = st.KillSwitchOn;
  // Stated while the tunnel is up; the leak tests measure them.
  out.DNSInsideTunnel = true;
  out.IPv6Disabled = true;
  auto c = ctx();
  auto ip = c ? deps_.api->WhatIsMyIP(*c) : Result<api::WhatIsMyIPResponse>(Fail(c.error()));
  if (!ip) {
    out.Error = ip.error().message();
  } else {
    out.ExitIP = ip->IP;
    out.ExitCountry = ip->CountryCode;
  }
  return out;
}

Throughput App::CurrentThroughput() {
  auto st = deps_.tunnel->Status();
  return Throughput{st.Connected, st.BytesRx, st.BytesTx, UnixMillis(deps_.now())};
}

SettingsView App::GetSettings() {
  auto s = settings::Load();
  return SettingsView{autostart::IsEnabled(), s.Theme, s.MinimizeToTrayOnClose, s.AutoReconnect};
}

ToggleResult App::SetAutoReconnect(bool enabled) {
  auto u = settings::Update([enabled](settings::Settings& s) { s.AutoReconnect = enabled; });
  if (!enabled) {
    // Off means off now: a reconnect under way stops at its next step.
    std::lock_guard lock(mu_);
    for (auto& [k, task] : reconnects_) task->RaiseStop();
  }
  if (!u.result) return ToggleResult{false, u.result.error().message()};
  return ToggleResult{true, ""};
}

ToggleResult App::SetAutoLaunch(bool enabled) {
  auto r = enabled ? autostart::Enable() : autostart::Disable();
  if (!r) return ToggleResult{false, r.error().message()};
  // The registration is the truth; the stored flag only records the choice.
  (void)settings::Update([enabled](settings::Settings& s) { s.AutoLaunch = enabled; });
  return ToggleResult{true, ""};
}

ToggleResult App::SetTheme(const std::string& theme) {
  if (theme != "dark" && theme != "light" && theme != "system")
    return ToggleResult{false, "theme must be dark|light|system"};
  auto u = settings::Update([&theme](settings::Settings& s) { s.Theme = theme; });
  if (!u.result) return ToggleResult{false, u.result.error().message()};
  return ToggleResult{true, ""};
}

PlacesView App::GetPlaces() {
  auto p = places::Load();
  return PlacesView{std::move(p.Recents), std::move(p.Favorites)};
}

PlacesResult App::ToggleFavorite(const std::string& serverID) {
  auto r = places::ToggleFavorite(serverID);
  PlacesView view{std::move(r.places.Recents), std::move(r.places.Favorites)};
  if (!r.result) return PlacesResult{false, std::move(view), r.result.error().message()};
  return PlacesResult{true, std::move(view), ""};
}

BandwidthTodayResult App::GetBandwidthToday() {
  auto c = ctx();
  auto b = c ? deps_.api->BandwidthToday(*c) : Result<api::BandwidthTodayResponse>(Fail(c.error()));
  if (!b) return BandwidthTodayResult{false, 0, 0, 0, b.error().message()};
  return BandwidthTodayResult{true, b->UsedBytes, b->SoftThrottleBytes, b->HardLimitBytes, ""};
}

PrivacyPrefs App::GetPrivacyPrefs() {
  auto c = ctx();
  if (!c) return PrivacyFailure(c.error());
  auto p = deps_.api->GetUserPrefs(*c);
  if (!p) return PrivacyFailure(p.error());
  return FromUserPrefs(*p);
}

PrivacyPrefs App::SetPrivacyPrefs(const PrivacyPrefs& prefs) {
  auto c = ctx();
  if (!c) return PrivacyFailure(c.error());
  api::UserPrefs send{prefs.DNSFilterOn, prefs.ExcludedCIDRs.value_or(std::vector<std::string>{}),
                      prefs.LANAccessEnabled};
  std::unique_lock serial(prefsWriteMu_);
  auto p = deps_.api->SetUserPrefs(*c, send);
  serial.unlock();
  if (!p) return PrivacyFailure(p.error());
  return FromUserPrefs(*p);
}

AllowlistResult App::GetAllowlist() {
  auto c = ctx();
  if (!c) return AllowlistResult{false, std::nullopt, c.error().message()};
  auto d = deps_.api->GetAllowlist(*c);
  if (!d) return AllowlistResult{false, std::nullopt, d.error().message()};
  return AllowlistResult{true, std::move(*d), ""};
}

AllowlistResult App::AddAllowlistDomain(const std::string& domain) {
  auto c = ctx();
  if (!c) return AllowlistResult{false, std::nullopt, c.error().message()};
  return AllowlistFrom(deps_.api->AddAllowlistDomain(*c, domain));
}

AllowlistResult App::RemoveAllowlistDomain(const std::string& domain) {
  auto c = ctx();
  if (!c) return AllowlistResult{false, std::nullopt, c.error().message()};
  return AllowlistFrom(deps_.api->RemoveAllowlistDomain(*c, domain));
}

LeakTestResult App::RunLeakTests() {
  auto c = ctx();
  Context run = c ? *c : Context::Background();
  // Unknown preferences count as the filter being on: a resolving canary is then reported.
  bool filterOn = true;
  if (c) {
    if (auto p = deps_.api->GetUserPrefs(run)) filterOn = p->DNSFilterOn;
  }
  LeakTestResult out;
  out.DNS = leaktest::CheckDNS(run, filterOn, deps_.leak_canary);
  out.IPv6 = leaktest::CheckIPv6(run, deps_.leak_ipv6, deps_.leak_ipv6_port);
  return out;
}

ProbeResult App::ProbeServers() {
  auto c = ctx();
  if (!c) return ProbeResult{false, {}, c.error().message()};
  auto servers = deps_.api->ListServers(*c);
  if (!servers) return ProbeResult{false, {}, servers.error().message()};
  auto results = probe(*c, *servers);
  storeProbeCache(std::make_shared<const std::vector<probe::Result>>(results));
  return ProbeResult{true, std::move(results), ""};
}

std::vector<probe::Result> App::probe(const Context& c, const std::vector<api::ServerEntry>& s) {
  return probe::Probe(c, s, deps_.probe_timeout, deps_.probe_port);
}

void App::storeProbeCache(std::shared_ptr<const std::vector<probe::Result>> results) {
  std::lock_guard lock(probeMu_);
  probeCache_ = std::move(results);
}

std::shared_ptr<const std::vector<probe::Result>> App::ProbeCache() {
  std::lock_guard lock(probeMu_);
  return probeCache_;
}

std::string App::LastCountry() {
  std::lock_guard lock(mu_);
  return lastCountry_;
}

bool App::ClearConnectedAt() {
  std::lock_guard lock(mu_);
  bool was = connectedAt_.has_value();
  connectedAt_.reset();
  return was;
}

bool App::BeginReconnect() {
  if (!settings::Load().AutoReconnect) return false;
  std::lock_guard lock(mu_);
  if (reconnectRefused_ || lastServer_.empty()) return false;
  for (auto& [k, task] : reconnects_)
    if (!task->StopRaised()) return true;
  uint64_t key = ++nextReconnect_;
  // The task takes itself off the list as its last step; the lock held here keeps it from
  // doing so before it is on it.
  reconnects_.emplace(key, std::make_shared<BackgroundTask>(
                               [this, key, server = lastServer_, gen = userGen_](auto& stop) {
                                 reconnectLoop(server, gen, stop);
                                 std::lock_guard lock(mu_);
                                 reconnects_.erase(key);
                               }));
  return true;
}

bool App::Reconnecting() {
  std::lock_guard lock(mu_);
  if (reconnectRefused_) return false;
  for (auto& [k, task] : reconnects_)
    if (!task->StopRaised()) return true;
  return false;
}

void App::EndReconnecting() {
  std::vector<std::shared_ptr<BackgroundTask>> tasks;
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    reconnectRefused_ = true;
    for (auto& [k, task] : reconnects_) tasks.push_back(task);
    // A try on its way is cut short rather than waited out.
    if (!tasks.empty())
      for (auto& [k, cancel] : inFlight_) cancels.push_back(cancel);
  }
  for (auto& t : tasks) t->RaiseStop();
  for (auto& cancel : cancels) cancel();
  for (auto& t : tasks) t->Wait();
}

void App::reconnectLoop(const std::string& serverID, uint64_t gen, const StopSignal& stop) {
  auto& clock = *deps_.clock;
  size_t tries = 0;
  bool offline = false;
  for (;;) {
    auto pause =
        offline ? kOfflineLook : kReconnectPauses[std::min(tries, std::size(kReconnectPauses) - 1)];
    if (!clock.SleepUntil(clock.Now() + pause, stop)) return;
    if (!settings::Load().AutoReconnect) return;
    // No try while there is no way to the exit at all: the first one goes when it is back.
    offline = deps_.tunnel->Status(stop.context()).Health == "offline";
    if (stop.Raised()) return;
    if (offline) continue;
    auto r = connectAs(serverID, gen, true, true);
    if (stop.Raised() || r.Error == kDisconnectedMeanwhile) return;
    if (r.OK) {
      // Back only once the new tunnel has a handshake: a service that set the device up says
      // nothing yet of an exit that answers.
      for (int look = 0; look < kHandshakeLooks; ++look) {
        auto st = deps_.tunnel->Status(stop.context());
        if (stop.Raised()) return;
        if (st.Connected && st.LastHandshake > 0) return announceBack(gen);
        if (!clock.SleepUntil(clock.Now() + kOfflineLook, stop)) return;
      }
    }
    ++tries;
  }
}

void App::announceBack(uint64_t gen) {
  std::lock_guard order(notifyMu_);
  std::string country;
  {
    std::lock_guard lock(mu_);
    if (gen != userGen_) return;
    country = lastCountry_;
  }
  deps_.notifier->Connected(country);
}

}  // namespace norvessa::app
