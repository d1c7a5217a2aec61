// File: app/app.h
//
// The application object that the window shell binds to the page, and that the tray hooks and
// background pollers call. Each operation turns the results and errors of the account client,
// the tunnel manager, the stores and the diagnostics into a small result record; no operation
// fails as a call — a failure travels in the record's `ok` and `error` (or `code`/`message`).
//
// App keeps only the connection facts (when this client connected, to which country) under
// `mu`, and the latest probe results under `probeMu`; the cache is replaced whole and never
// changed in place, so a snapshot taken under the lock stays valid. No lock is held across a
// network or socket call, and the two are never held together.
//
// The outside world arrives at construction (Deps), so tests and the program build App the
// same way; NewApp() builds the real one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api.h"
#include "core/context.h"
#include "core/json.h"
#include "leaktest/leaktest.h"
#include "notify/notify.h"
#include "probe/probe.h"
#include "shell/shell.h"
#include "tray/tray.h"
#include "tunnel/tunnel.h"

namespace norvessa::app {

namespace J = norvessa::json;

struct AboutInfo {
  std::string Version, Commit, BuildTime, APIBase, HomeURL, PrivacyURL, TOSURL;
  static constexpr auto JsonFields() {
    return std::tuple{
        J::F("version", &AboutInfo::Version),      J::F("commit", &AboutInfo::Commit),
        J::F("build_time", &AboutInfo::BuildTime), J::F("api_base", &AboutInfo::APIBase),
        J::F("home_url", &AboutInfo::HomeURL),     J::F("privacy_url", &AboutInfo::PrivacyURL),
        J::F("tos_url", &AboutInfo::TOSURL)};
  }
};

struct ConnectResult {
  bool OK = false;
  std::string Error;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("ok", &ConnectResult::OK),
                      J::F("error", &ConnectResult::Error, J::kOmitEmpty)};
  }
};

struct LoginResult {
  bool OK = false;
  std::string Code;
  std::string Message;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("ok", &LoginResult::OK), J::F("code", &LoginResult::Code, J::kOmitEmpty),
                      J::F("message", &LoginResult::Message, J::kOmitEmpty)};
  }
};

struct MeResult {
  bool OK = false;
  std::optional<api::Me> User;
  std::string Error;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("ok", &MeResult::OK), J::F("user", &MeResult::User, J::kOmitEmpty),
                      J::F("error", &MeResult::Error, J::kOmitEmpty)};
  }
};

struct ListServersResult {
  bool OK = false;
  std::vector<api::ServerEntry> Servers;
  std::string Error;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("ok", &ListServersResult::OK),
                      J::F("servers", &ListServersResult::Servers, J::kOmitEmpty),
                      J::F("error", &ListServersResult::Error, J::kOmitEmpty)};
  }
};

struct VerifyResult {
  bool OK = false;
  std::string ExitIP;
  std::string ExitCountry;
  bool KillSwitchActive = false;
  bool DNSInsideTunnel = false;
  bool IPv6Disabled = false;
  bool Connected = false;
  std::string Error;
  static constexpr auto JsonFields() {
    using V = VerifyResult;
    return std::tuple{J::F("ok", &V::OK),
                      J::F("exit_ip", &V::ExitIP, J::kOmitEmpty),
                      J::F("exit_country", &V::ExitCountry, J::kOmitEmpty),
                      J::F("kill_switch_active", &V::KillSwitchActive),
                      J::F("dns_inside_tunnel", &V::DNSInsideTunnel),
                      J::F("ipv6_disabled", &V::IPv6Disabled),
                      J::F("connected", &V::Connected),
                      J::F("error", &V::Error, J::kOmitEmpty)};
  }
};

struct Throughput {
  bool Connected = false;
  int64_t BytesRx = 0;
  int64_t BytesTx = 0;
  int64_t SampledAt = 0;
  static constexpr auto JsonFields() {
    return std::tuple{
        J::F("connected", &Throughput::Connected), J::F("bytes_rx", &Throughput::BytesRx),
        J::F("bytes_tx", &Throughput::BytesTx), J::F("sampled_at_ms", &Throughput::SampledAt)};
  }
};

struct SettingsView {
  bool AutoLaunch = false;
  std::string Theme;
  bool MinimizeToTrayOnClose = false;
  bool AutoReconnect = true;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("auto_launch", &SettingsView::AutoLaunch),
                      J::F("theme", &SettingsView::Theme),
                      J::F("minimize_to_tray_on_close", &SettingsView::MinimizeToTrayOnClose),
                      J::F("auto_reconnect", &SettingsView::AutoReconnect)};
  }
};

struct ToggleResult {
  bool OK = false;
  std::string Error;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("ok", &ToggleResult::OK),
                      J::F("error", &ToggleResult::Error, J::kOmitEmpty)};
  }
};

struct PlacesView {
  std::vector<std::string> Recents;
  std::vector<std::string> Favorites;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("recents", &PlacesView::Recents),
                      J::F("favorites", &PlacesView::Favorites)};
  }
};

struct PlacesResult {
  bool OK = false;
  PlacesView Places;
  std::string Error;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("ok", &PlacesResult::OK), J::F("places", &PlacesResult::Places),
                      J::F("error", &PlacesResult::Error, J::kOmitEmpty)};
  }
};

struct ProbeResult {
  bool OK = false;
  std::vector<probe::Result> Results;
  std::string Error;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("ok", &ProbeResult::OK),
                      J::F("results", &ProbeResult::Results, J::kOmitEmpty),
                      J::F("error", &ProbeResult::Error, J::kOmitEmpty)};
  }
};

struct BandwidthTodayResult {
  bool OK = false;
  int64_t UsedBytes = 0;
  int64_t SoftThrottleBytes = 0;
  int64_t HardLimitBytes = 0;
  std::string Error;
  static constexpr auto JsonFields() {
    using B = BandwidthTodayResult;
    return std::tuple{J::F("ok", &B::OK), J::F("used_bytes", &B::UsedBytes),
                      J::F("soft_throttle_bytes", &B::SoftThrottleBytes),
                      J::F("hard_limit_bytes", &B::HardLimitBytes),
                      J::F("error", &B::Error, J::kOmitEmpty)};
  }
};

// The result of GetPrivacyPrefs/SetPrivacyPrefs and the argument of SetPrivacyPrefs (whose
// `ok` and `error` are ignored).
struct PrivacyPrefs {
  bool OK = false;
  bool DNSFilterOn = false;
  std::optional<std::vector<std::string>> ExcludedCIDRs;  // null on failure
  bool LANAccessEnabled = false;
  std::string Error;
  static constexpr auto JsonFields() {
    using P = PrivacyPrefs;
    return std::tuple{J::F("ok", &P::OK), J::F("dns_filter_on", &P::DNSFilterOn),
                      J::F("excluded_cidrs", &P::ExcludedCIDRs),
                      J::F("lan_access_enabled", &P::LANAccessEnabled),
                      J::F("error", &P::Error, J::kOmitEmpty)};
  }
};

struct AllowlistResult {
  bool OK = false;
  std::optional<std::vector<std::string>> Domains;  // null on failure or when not answered
  std::string Error;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("ok", &AllowlistResult::OK), J::F("domains", &AllowlistResult::Domains),
                      J::F("error", &AllowlistResult::Error, J::kOmitEmpty)};
  }
};

// One line of the tray's "Connect to" submenu, as BuildTrayCountryList returns it.
struct trayCountryEntry {
  std::string ID;
  std::string Label;
  std::string Section;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("id", &trayCountryEntry::ID), J::F("label", &trayCountryEntry::Label),
                      J::F("section", &trayCountryEntry::Section)};
  }
};

struct LeakTestResult {
  leaktest::DNSLeakResult DNS;
  leaktest::IPv6LeakResult IPv6;
  static constexpr auto JsonFields() {
    return std::tuple{J::F("dns", &LeakTestResult::DNS), J::F("ipv6", &LeakTestResult::IPv6)};
  }
};

// The vendor's public web addresses shown by the About panel.
inline constexpr char kHomeURL[] = "https://norvessa.net";
inline constexpr char kPrivacyURL[] = "https://norvessa.net/privacy";
inline constexpr char kTOSURL[] = "https://norvessa.net/terms";

// An event that stays raised once raised. Its context is cancelled when it is raised, so a call
// made under it (or under a context bound to it) ends with it.
class StopSignal {
 public:
  StopSignal();
  void Raise();
  bool Raised() const { return ctx_.first.Done(); }
  const Context& context() const { return ctx_.first; }

  // A context that is done when `parent` is done or this signal is raised.
  class Bound {
   public:
    ~Bound();
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;
    const Context& context() const { return ctx_; }

   private:
    friend class StopSignal;
    Bound(const StopSignal* s, uint64_t key, Context c) : signal_(s), key_(key), ctx_(c) {}
    const StopSignal* signal_;
    uint64_t key_;
    Context ctx_;
  };
  std::unique_ptr<Bound> Bind(const Context& parent) const;

 private:
  std::pair<Context, CancelFunc> ctx_;
  mutable std::mutex mu_;  // guards bound_ and next_
  mutable std::map<uint64_t, CancelFunc> bound_;
  mutable uint64_t next_ = 0;
};

// The pollers' time. Ticks are counted on it; tests pass one they advance by hand.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Waits until `t` or until `stop` is raised; false when the stop signal ended the wait.
  virtual bool SleepUntil(time_point t, const StopSignal& stop) = 0;
};
std::shared_ptr<Clock> SteadyClock();

// A background task on a thread of its own with its stop signal and its completion latch,
// which is released on every way out of the task.
class BackgroundTask {
 public:
  explicit BackgroundTask(std::function<void(const StopSignal&)> body);
  void RaiseStop();
  bool StopRaised() const;
  // Waits for the latch.
  void Wait();
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What App is given at construction.
struct Deps {
  std::shared_ptr<api::Client> api;
  std::shared_ptr<tunnel::Manager> tunnel;
  std::shared_ptr<notify::Notifier> notifier;
  // The pauses between tries of an automatic reconnect are counted on it.
  std::shared_ptr<Clock> clock = SteadyClock();
  // Wall-clock time; tests may pin it.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  uint16_t probe_port = probe::kDefaultPort;
  std::chrono::milliseconds probe_timeout = probe::kDefaultTimeout;
  std::string leak_canary{leaktest::kDefaultCanary};
  std::string leak_ipv6{leaktest::kDefaultIPv6Target};
  uint16_t leak_ipv6_port = leaktest::kDefaultIPv6Port;
  // The build settings About reports ("vcs.revision", "vcs.time"); nullopt: the build's own.
  std::optional<std::vector<std::pair<std::string, std::string>>> build_settings;
};

// The commit (first 12 characters of "vcs.revision") and build time ("vcs.time") of the build
// settings; two empty texts when there are none.
std::pair<std::string, std::string> buildVCSInfo(
    const std::vector<std::pair<std::string, std::string>>& settings);

class App {
 public:
  explicit App(Deps deps);
  // Ends an automatic reconnect in progress and waits for it.
  ~App();

  // The shell's start-up hook: publishes the runtime (and with it the context), then checks a
  // stored session, signing out silently when the account service refuses it
  // (refusesSession). A check that gets no answer (offline at log-on, cut short by quitting)
  // or meets a fault of the service keeps the session: the next call that reaches the service
  // decides.
  void startup(std::shared_ptr<shell::Runtime> runtime);
  // The published runtime, or nullptr before startup.
  std::shared_ptr<shell::Runtime> runtime() const;

  AboutInfo About();

  LoginResult Login(const std::string& email, const std::string& password);
  void Logout();
  bool IsLoggedIn();
  MeResult Me();
  ListServersResult ListServers();
  ConnectResult Connect(const std::string& serverID);
  void Disconnect();
  ConnectResult QuickConnect();
  std::string lookupCountry(const std::string& serverID);
  int64_t ConnectedAt();
  tunnel::Status GetTunnelStatus();
  bool IsWireGuardInstalled();
  VerifyResult VerifyConnection();
  Throughput CurrentThroughput();

  SettingsView GetSettings();
  ToggleResult SetAutoLaunch(bool enabled);
  ToggleResult SetTheme(const std::string& theme);
  ToggleResult SetAutoReconnect(bool enabled);
  PlacesView GetPlaces();
  PlacesResult ToggleFavorite(const std::string& serverID);
  BandwidthTodayResult GetBandwidthToday();
  PrivacyPrefs GetPrivacyPrefs();
  PrivacyPrefs SetPrivacyPrefs(const PrivacyPrefs& prefs);
  AllowlistResult GetAllowlist();
  AllowlistResult AddAllowlistDomain(const std::string& domain);
  AllowlistResult RemoveAllowlistDomain(const std::string& domain);
  LeakTestResult RunLeakTests();
  ProbeResult ProbeServers();

  // The tray's country submenu: favorites, then recents, then up to eight more servers from the
  // probe cache in its order; empty while nothing was probed.
  std::vector<trayCountryEntry> BuildTrayCountryList();
  // The tray's checkboxes: read the account's preferences, change one flag, send them back; a
  // failure is announced ("Could not change DNS protection: " / "Could not change LAN access: ").
  // Flips and SetPrivacyPrefs run one at a time, so none undoes another.
  void flipDNSFromTray(bool on);
  void flipLANFromTray(bool on);

  // Binds every exported operation to the shell's dispatch table under its own name.
  void BindTo(shell::Bindings& bindings);

  // For the pollers and tests: the facts kept under `mu`, and the probe cache.
  std::string LastCountry();
  std::shared_ptr<const std::vector<probe::Result>> ProbeCache();
  // Clears connectedAt, telling whether it was set (the status poller, on a drop).
  bool ClearConnectedAt();

  // Automatic reconnect. BeginReconnect starts bringing the exit of this client's last connect
  // back (pauses of 1, 2, 4 … 30 s between tries; none while the service reports the underlay
  // offline) unless the setting is off, no exit is known (a user's Disconnect, a sign-out) or
  // one is already running; whether one runs afterwards. A Disconnect, Logout or
  // EndReconnecting ends it at once; EndReconnecting (the program's Quit) also refuses later
  // ones. The connected notification tells that the tunnel is back; failed tries say nothing.
  bool BeginReconnect();
  bool Reconnecting();
  void EndReconnecting();

  // The application's context; an error before the start-up hook has published it.
  Result<Context> context() const { return ctx(); }
  const std::shared_ptr<notify::Notifier>& notifier() const { return deps_.notifier; }
  const std::shared_ptr<api::Client>& api() const { return deps_.api; }
  const std::shared_ptr<tunnel::Manager>& tunnelManager() const { return deps_.tunnel; }

 private:
  // The application's context; an error before the start-up hook has published it.
  Result<Context> ctx() const;
  std::vector<probe::Result> probe(const Context& ctx, const std::vector<api::ServerEntry>& s);
  void storeProbeCache(std::shared_ptr<const std::vector<probe::Result>> results);
  void flipPref(bool api::UserPrefs::*flag, bool on, std::string_view failure);
  // A connect on behalf of the user's word numbered `gen`: a Disconnect since then (which
  // moves the number on) undoes it when it ends, and it announces nothing. `quiet`: no error
  // notification (the tries of a reconnect); `replace`: the manager's Reconnect.
  ConnectResult connectAs(const std::string& serverID, uint64_t gen, bool quiet, bool replace);
  void reconnectLoop(const std::string& serverID, uint64_t gen, const StopSignal& stop);
  // The connected notification of a reconnect, unless a Disconnect came first.
  void announceBack(uint64_t gen);

  Deps deps_;

  mutable std::mutex runtimeMu_;  // guards runtime_, written once
  std::shared_ptr<shell::Runtime> runtime_;

  std::mutex mu_;  // guards connectedAt_ to nextReconnect_
  std::optional<std::chrono::system_clock::time_point> connectedAt_;
  std::string lastCountry_;
  std::string lastServer_;  // the exit of the last connect that still stands; what to reconnect
  uint64_t userGen_ = 0;    // moved on by every Disconnect and Logout
  std::map<uint64_t, CancelFunc> inFlight_;  // connects under way, cancelled by a Disconnect
  uint64_t nextFlight_ = 0;
  bool reconnectRefused_ = false;                                   // after EndReconnecting
  std::map<uint64_t, std::shared_ptr<BackgroundTask>> reconnects_;  // at most one not stopped
  uint64_t nextReconnect_ = 0;
  // Orders a connect's "connected" against a Disconnect's "disconnected"; taken before mu_
  // (never under it) and held only for the notification.
  std::mutex notifyMu_;

  std::mutex probeMu_;  // guards probeCache_
  std::shared_ptr<const std::vector<probe::Result>> probeCache_ =
      std::make_shared<const std::vector<probe::Result>>();

  // Orders the writes of the account's preference record: a tray flip holds it from its read
  // to its write, so no other flip or page write lands in between and is undone by the flip's
  // stale copy. The one lock held across account-service calls; no other lock is ever taken
  // under it, and those calls are bounded by the client's request limits and the context.
  std::mutex prefsWriteMu_;
};

// The label of one tray line: the flag of the country code, a blank, the code, and " · " and
// the city where there is one.
trayCountryEntry formatTrayEntry(const std::string& section, const probe::Result& r);
// The two regional-indicator symbols of a two-byte country code; empty for any other length.
std::string flagFromCC(std::string_view cc);

// A periodic timer on a Clock: ticks at a fixed period counted from its start. A tick that
// falls while the caller is busy is held back (one at most) and served at once on the next
// Wait; further missed ticks are dropped.
class Ticker {
 public:
  Ticker(std::shared_ptr<Clock> clock, std::chrono::steady_clock::duration period);
  // Waits for the next tick; false when `stop` is raised first.
  bool Wait(const StopSignal& stop);

 private:
  std::shared_ptr<Clock> clock_;
  std::chrono::steady_clock::duration period_;
  Clock::time_point start_;
  int64_t served_ = 0;  // index of the last tick served
};

// Where the background tasks push what the tray shows and how they keep time: the program's
// tray and the steady clock unless a test gives its own.
struct TraySide {
  std::shared_ptr<Clock> clock = SteadyClock();
  tray::Tray* tray = nullptr;  // nullptr: the program's one tray
};

inline constexpr auto kStatusPeriod = std::chrono::seconds(2);
inline constexpr auto kPrefsPeriod = std::chrono::seconds(5);
inline constexpr auto kCountryPeriod = std::chrono::seconds(30);

// Every 2 s: the tunnel's status into the tray; a tunnel that went down while this client had
// connected it clears connectedAt and raises "Tunnel dropped unexpectedly". The status call is
// made under the stop signal, so a poll in flight ends when it is raised.
void runStatusPoller(App& app, const StopSignal& stop, const TraySide& side = {});
// At once and then every 5 s: the account's DNS-filter and LAN-access flags into the tray.
void runPrefsPoller(App& app, const StopSignal& stop, const TraySide& side = {});
// At once and then every 30 s: the tray's country submenu from BuildTrayCountryList.
void runCountryRebuilder(App& app, const StopSignal& stop, const TraySide& side = {});

// The tray's hooks over `app`. `exitNow` ends the process when Quit comes before the shell's
// start-up hook; by default it flushes the standard streams and exits with status 0 at once.
tray::Hooks TrayHooks(std::shared_ptr<App> app, std::function<void()> exitNow = nullptr);

// "app: not started": an operation that needs the application's context ran before the
// shell's start-up hook published it.
const Error& ErrNoContext();

// Whether a failed check of a stored session means the account service refused the session:
// it answered with a client-error status (400-499) other than 408 and 429. No answer, a
// cancelled or timed-out request, a server error and an answer that does not decode say
// nothing about the session.
bool refusesSession(const Error& err);

// Builds the real object graph: account client (NORVESSA_API or the default origin,
// development mode from devTLSFromEnv, which alone admits a plain http origin, the keychain
// store, the user agent), the stored session restored, the tunnel-service client and the
// manager, desktop notifications. In development builds the NORVESSA_DEV_* variables point it
// at local stand-ins.
std::shared_ptr<App> NewApp();

// The default account-service origin.
inline constexpr char kDefaultAPIOrigin[] = "https://api.norvessa.net";

// NORVESSA_DEV exactly "1" in a development build.
bool devTLSFromEnv();

// Whether some argument equals `flag` or begins with `flag` followed by "=".
bool containsArg(const std::vector<std::string>& args, std::string_view flag);

}  // namespace norvessa::app
