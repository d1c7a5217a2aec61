/*
 * Brings up the whole desktop program against services in the World's namespaces and drives it
 * through its dev bridge. The constructor checks that the binaries exist, then starts Xvfb on a
 * free display when none was given, a session bus, the account service in the exit namespace, the
 * tunnel service, and finally the GUI program with an environment pointing at all of them; it
 * stops at the first failure and leaves the reason in error_. Call posts JSON to the bridge from
 * inside the client namespace with the random token, and Login retries Call until the program has
 * finished starting. The destructor sends SIGTERM in the reverse of start order.
 */
#include "appstack.h"

#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "core/encoding.h"

namespace norvessa::netns {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const std::string kBin = std::string(NORVESSA_BINARY_DIR) + "/bin/";

// Polls every 20 ms and gives up only once the condition is still false after the deadline; 10 s
// is about 500 polls.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

}  // namespace

AppStack::AppStack(World& w, std::string display) : w_(w), display_(std::move(display)) {
  for (const char* b : {"norvessa", "norvessa-devstack", "norvessa-tunneld"}) {
    if (::access((kBin + b).c_str(), X_OK) != 0) {
      error_ = "build " + std::string(b) + " first";
      return;
    }
  }
  // A fresh random token per stack; the bridge and Call both use it.
  token_ = encoding::HexEncode(RandomKey());
  const std::string dir = w.dir(), C = w.client_ns(), E = w.exit_ns();
  if (display_.empty()) {
    // Starts at 200 plus pid mod 600 (pid 1234 gives 234) and steps past any display whose socket
    // or lock file exists.
    int n = 200 + int(::getpid() % 600);
    while (Exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
           Exists("/tmp/.X" + std::to_string(n) + "-lock"))
      ++n;
    display_ = ":" + std::to_string(n);
    xvfb_ = w.Spawn(C, {"Xvfb", display_, "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                    dir + "/xvfb.log");
  }
  bus_ = w.Spawn(C,
                 {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                  "--address=unix:path=" + dir + "/bus"},
                 dir + "/bus.log");
  const std::string internet = World::kInternet;
  account_ = w.Spawn(E,
                     {kBin + "norvessa-devstack", "account", "--listen",
                      internet + ":" + std::to_string(kAccountPort), "--seed",
                      std::string(NORVESSA_SOURCE_DIR) + "/tools/devstack/seed.json", "--real-exit",
                      w.exit_link(), "--real-exit-endpoint",
                      std::string(World::kExitUnderlay) + ":" + std::to_string(World::kExitPort)},
                     dir + "/account.log");
  socket_ = dir + "/tunnel.sock";
  // The bus socket file appears only once dbus-daemon listens.
  if (!StartTunneld() || !WaitFor([&] { return Exists(dir + "/bus"); }, 10s)) {
    error_ = "the session bus or the tunnel service did not start";
    return;
  }
  // A pid above zero means Xvfb was started here rather than an existing display used.
  if (xvfb_.pid() > 0 &&
      !WaitFor([&] { return Exists("/tmp/.X11-unix/X" + display_.substr(1)); }, 10s)) {
    error_ = "Xvfb did not start";
    return;
  }
  const std::string home = dir + "/home";
  ::mkdir(home.c_str(), 0700);
  app_ = w.Spawn(C, {kBin + "norvessa", "--dev-bridge=127.0.0.1:" + std::to_string(kBridgePort)},
                 dir + "/app.log",
                 {{"DISPLAY", display_},
                  {"WAYLAND_DISPLAY", ""},
                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/bus"},
                  {"NORVESSA_API", "http://" + internet + ":" + std::to_string(kAccountPort)},
                  {"NORVESSA_DEV", "1"},  // plain http is for development mode only
                  {"NORVESSA_DEV_TUNNEL_SOCKET", socket_},
                  {"NORVESSA_DEV_LEAK_CANARY", kCanary},
                  {"NORVESSA_DEV_LEAK_IPV6", World::kInternet6},
                  {"NORVESSA_BRIDGE_TOKEN", token_},
                  {"XDG_CONFIG_HOME", home + "/config"},
                  {"XDG_CACHE_HOME", home + "/cache"},
                  {"XDG_DATA_HOME", home + "/data"},
                  {"XDG_RUNTIME_DIR", home},
                  {"HOME", home},
                  {"NO_AT_BRIDGE", "1"},
                  {"LIBGL_ALWAYS_SOFTWARE", "1"}});
  // Any parsed answer means the bridge is up; its value does not matter here.
  if (!WaitFor([&] { return Call("IsLoggedIn").has_value(); }, 30s))
    error_ = "the dev bridge did not answer\n" + Log("app.log");
}

// Can also restart the service: the socket file may be left from a killed instance, so success
// needs a new "msg=listening" line beyond the count taken before spawning.
bool AppStack::StartTunneld() {
  const std::string dir = w_.dir();
  // A killed service leaves its socket file behind: its own log says when it listens again.
  auto listening = [&] {
    const std::string log = Log("tunneld.log");
    size_t n = 0;
    for (size_t at = log.find("msg=listening"); at != std::string::npos;
         at = log.find("msg=listening", at + 1))
      ++n;
    return n;
  };
  const size_t before = listening();
  tunneld_ = w_.Spawn(
      w_.client_ns(),
      {kBin + "norvessa-tunneld", "--socket", socket_, "--interface", w_.client_link(), "--dns",
       "file", "--resolv-conf", w_.client_resolv_conf(), "--state-dir", w_.state_dir()},
      dir + "/tunneld.log");
  return WaitFor([&] { return Exists(socket_) && listening() > before; }, 10s);
}

AppStack::~AppStack() {
  app_.Kill(SIGTERM);
  tunneld_.Kill(SIGTERM);
  account_.Kill(SIGTERM);
  bus_.Kill(SIGTERM);
  xvfb_.Kill(SIGTERM);
}

// Reads the whole log; a file that cannot be opened gives an empty string.
std::string AppStack::Log(const std::string& name) const {
  std::ifstream f(w_.dir() + "/" + name);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::optional<json::Value> AppStack::Call(const std::string& name, json::Value args,
                                          int read_timeout_s) {
  std::optional<json::Value> out;
  const auto t0 = Clock::now();
  // Runs in the client namespace, where the bridge listens on loopback.
  w_.In(w_.client_ns(), [&] {
    httplib::Client cli("127.0.0.1", kBridgePort);
    cli.set_connection_timeout(2, 0);
    cli.set_read_timeout(read_timeout_s, 0);
    json::Value body{{"name", name}, {"args", args}};
    auto res = cli.Post("/__bridge/call", {{"X-Norvessa-Bridge-Token", token_}}, body.dump(),
                        "application/json");
    // Each failure kind leaves its own text in last_call_error_; only a 200 with JSON sets out.
    if (!res) {
      last_call_error_ = name + ": " + httplib::to_string(res.error());
    } else if (res->status != 200) {
      last_call_error_ = name + ": status " + std::to_string(res->status) + ": " + res->body;
    } else if (auto v = json::Parse(res->body)) {
      out = *v;
    } else {
      last_call_error_ = name + ": the answer is not JSON: " + v.error().message();
    }
  });
  // On failure, adds the elapsed time and, if the program has ended, how it ended.
  if (!out) {
    last_call_error_ +=
        " after " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()) +
        " ms";
    if (auto st = app_.Ended()) {
      last_call_error_ +=
          WIFSIGNALED(*st)
              ? " (the program was ended by signal " + std::to_string(WTERMSIG(*st)) + ")"
              : " (the program exited with " + std::to_string(WEXITSTATUS(*st)) + ")";
    }
  }
  return out;
}

bool AppStack::Login() {
  // The bridge answers before the program has finished starting.
  return WaitFor(
      [&] {
        auto r = Call("Login", json::Value::array({"demo@norvessa.test", "norvessa-demo"}));
        // An answer containing "not started" means the program is still starting, so the call is
        // repeated.
        return r && r->dump().find("not started") == std::string::npos;
      },
      30s);
}

}  // namespace norvessa::netns
