// What the App tests share: a token store in memory, a recording notifier and runtime, loopback
// listeners, and a World that builds App against the devstack.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "app/app.h"
#include "places/places.h"
#include "settings/settings.h"
#include "testutil/devstack.h"
#include "testutil/testutil.h"

namespace norvessa::app::testing {

using namespace std::chrono_literals;
using testutil::Devstack;

// Keeps the tokens under a mutex so App threads and the test can read and write them at the same
// time; Clear resets both tokens to empty.
class MemoryStore : public api::TokenStore {
 public:
  MemoryStore(std::string access = "", std::string refresh = "") : tokens_(access, refresh) {}
  Result<> Clear() override {
    std::lock_guard lock(mu_);
    tokens_ = {};
    return {};
  }
  Result<api::StoredTokens> Load() override {
    std::lock_guard lock(mu_);
    return tokens_;
  }
  Result<> Save(const std::string& a, const std::string& r) override {
    std::lock_guard lock(mu_);
    tokens_ = {a, r};
    return {};
  }
  // Lets a test check the access token alone without going through Load.
  std::string access() {
    std::lock_guard lock(mu_);
    return tokens_.Access;
  }

 private:
  std::mutex mu_;
  api::StoredTokens tokens_;
};

// Records each notification as "kind|text", in call order; seen returns a copy taken under the
// lock.
class RecordingNotifier : public notify::Notifier {
 public:
  void Connected(std::string_view exit) override { add("connected|Exit: " + std::string(exit)); }
  void Disconnected() override { add("disconnected"); }
  void Errorf(std::string_view m) override { add("error|" + std::string(m)); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Owns a cancellable context that App receives through context(). Quit records "quit" and cancels
// it, which is how a test interrupts start-up; the destructor cancels it too.
class FakeRuntime : public shell::Runtime {
 public:
  FakeRuntime() : FakeRuntime(WithCancel(Context::Background())) {}
  explicit FakeRuntime(std::pair<Context, CancelFunc> c) : ctx_(c.first), cancel_(c.second) {}
  ~FakeRuntime() override { cancel_(); }
  Context context() const override { return ctx_; }
  void ShowWindow() override { add("show"); }
  void Unminimise() override { add("unminimise"); }
  void Quit() override {
    add("quit");
    cancel_();
  }
  void Emit(std::string_view e) override { add("emit " + std::string(e)); }
  Result<> OpenURL(std::string_view) override { return {}; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A loopback port that refuses connections.
inline int ClosedPort() { return testutil::FreePort(); }

// A listener on 127.0.0.1 that accepts (the kernel completes the handshake from the backlog).
class Listener {
 public:
  // The zeroed address leaves the port 0, so the kernel picks a free one, which getsockname reads
  // back. The large backlog lets many probe connections complete without ever calling accept.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 512);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
};

// A clock the test advances by hand; it tracks the one task sleeping on it.
class ManualClock : public Clock {
 public:
  time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Publishes the deadline so AsleepUntil can see it. It rechecks every 1 ms because a raised stop
  // does not notify this condition variable. It returns false when stopped; for example, a sleep
  // until kStart + 5s ends after Advance(5s).
  bool SleepUntil(time_point t, const StopSignal& stop) override {
    std::unique_lock lock(mu_);
    sleepingUntil_ = t;
    cv_.notify_all();
    while (now_ < t && !stop.Raised()) cv_.wait_for(lock, 1ms);
    sleepingUntil_.reset();
    return !stop.Raised();
  }
  void Advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits until a task sleeps until `since start + d`: it has finished what came before.
  bool AsleepUntil(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return sleepingUntil_ == kStart + d; });
  }
  static constexpr time_point kStart = time_point(1000h);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  time_point now_ = kStart;
  std::optional<time_point> sleepingUntil_;
};

// A fixed wall-clock time, so values such as ConnectedAt and SampledAt are predictable in tests.
inline constexpr auto kPinnedNow = std::chrono::system_clock::time_point(1765771656123ms);

// Members are initialised before this body runs, so config and the XDG_CONFIG_HOME override
// already exist here. Probes default to a closed port with a 1 s timeout, making every exit
// unreachable unless a test changes probe_port. The leak checks use localhost, ::1 and another
// closed port. Tests may edit deps before calling Make, which builds App from the deps as they are
// then.
struct World {
  explicit World(Devstack& stack, std::string origin = "",
                 std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>())
      : store(store) {
    if (origin.empty()) origin = stack.origin();
    api = api::Client::New(origin, /*devMode=*/true, store);  // the devstack speaks http
    // A store that already holds tokens therefore starts logged in before App exists.
    api->RestoreFromStore();
    // Without a devstack socket, the client gets a path in the temp config directory.
    auto svc = std::make_shared<svcclient::Client>(stack.socket().empty() ? config.file("none.sock")
                                                                          : stack.socket());
    Deps d;
    d.api = api;
    d.tunnel = tunnel::New(api, svc);
    d.notifier = notifier;
    d.now = [] { return kPinnedNow; };
    d.probe_port = uint16_t(ClosedPort());
    d.probe_timeout = 1s;
    d.leak_canary = "localhost";
    d.leak_ipv6 = "::1";
    d.leak_ipv6_port = uint16_t(ClosedPort());
    deps = d;
  }
  App& Make() {
    app = std::make_unique<App>(deps);
    return *app;
  }
  App& Started() {
    // Passes the shared FakeRuntime, so a later Quit cancels the context this App was started
    // with. Each call builds a new App and replaces the previous one.
    Make().startup(runtime);
    return *app;
  }
  testutil::TempDir config;
  testutil::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path()};
  std::shared_ptr<MemoryStore> store;
  std::shared_ptr<api::Client> api;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  Deps deps;
  std::unique_ptr<App> app;
};

// For plain TEST bodies. The ASSERT only returns from this helper.
inline void SignIn(App& a) {
  ASSERT_EQ(json::Marshal(a.Login("demo@norvessa.test", "norvessa-demo")), R"({"ok":true})");
}

}  // namespace norvessa::app::testing
