// The real shell (shell_demo) under Xvfb: the window, its page bridge, the dev bridge, and the
// ways the program ends.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "shell/internal.h"
#include "testutil/testutil.h"
#include "x11_windows.h"

namespace norvessa::shell {
namespace {

using namespace std::chrono_literals;
using testutil::Process;

// Time allowed for a run of the demo to print a line, covering its start and the window's first
// page.
constexpr auto kStartTimeout = 20s;
const std::string kDemo = std::string(NORVESSA_BINARY_DIR) + "/tests/shell/shell_demo";

class Xvfb {
 public:
  // With -displayfd 1, Xvfb prints its display number on standard output once it is ready. If no
  // line comes within 10 s, display_ stays empty and SetUp fails every test.
  Xvfb() : proc_({"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}) {
    auto line = proc_.ReadLine(10s);
    if (line) display_ = ":" + *line;
  }
  const std::string& display() const { return display_; }

 private:
  Process proc_;
  std::string display_;
};

// Every process below `pid`.
std::vector<pid_t> Descendants(pid_t pid) {
  std::map<pid_t, pid_t> parent;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      // atoi gives 0 for names that are not numbers, such as "self", so only process directories
      // are read.
      pid_t p = atoi(e->d_name);
      if (p <= 0) continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      // The command name in stat sits in parentheses and may itself contain spaces or ')'.
      // Searching from the last ')' finds where the state and parent pid begin.
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t pp;
      rest >> state >> pp;
      parent[p] = pp;
    }
    closedir(dir);
  }
  std::vector<pid_t> below;
  for (auto [p, pp] : parent) {
    // Walks up the parent chain until it meets pid, reaches 1, or reaches a process not in the map
    // (0). For example, 300 with parent 200, whose parent is pid, is included.
    for (pid_t up = pp; up > 1; up = parent.count(up) ? parent[up] : 0) {
      if (up == pid) {
        below.push_back(p);
        break;
      }
    }
  }
  return below;
}

// The web engine's helper processes below `pid` (WebKitWebProcess, WebKitNetworkProcess...).
int WebEngineProcesses(pid_t pid) {
  int n = 0;
  for (pid_t p : Descendants(pid)) {
    std::ifstream in("/proc/" + std::to_string(p) + "/comm");
    std::string comm;
    std::getline(in, comm);
    // The helper's command name as the kernel keeps it, matched on its "WebKit" prefix.
    if (comm.starts_with("WebKit")) ++n;
  }
  return n;
}

// The web engine's libraries (and the window's own module, which brings them) that `pid` has
// mapped, by file name: the engine, its script engine, its network and media stacks, ICU, the
// GL stack it links, its speech synthesis.
std::set<std::string> WebEngineLibraries(pid_t pid) {
  // File-name prefixes. Any mapped library starting with one of them counts.
  static const char* const kEngine[] = {
      "norvessa-webview.so",
      "libwebkit2gtk-",
      "libjavascriptcoregtk-",
      "libsoup-",
      "libgst",
      "libicu",
      "libEGL",
      "libGL",
      "libwpe",
      "libWPE",
      "libflite",
      "libavif",
      "libwoff2",
  };
  std::set<std::string> found;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);) {
    // Maps lines without a path, such as anonymous memory, have no slash and are skipped. A
    // library mapped in several segments counts once because the result is a set.
    auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    std::string name = line.substr(slash + 1);
    for (const char* prefix : kEngine) {
      if (name.starts_with(prefix)) found.insert(name);
    }
  }
  return found;
}

// Resident memory of `pid` and of every process below it, in KiB.
std::pair<long, long> ResidentKiB(pid_t pid) {
  auto rss = [](pid_t p) {
    std::ifstream in("/proc/" + std::to_string(p) + "/status");
    for (std::string line; std::getline(in, line);) {
      // The VmRSS value is in kB. stol skips the leading spaces and stops before " kB". A process
      // that has already ended counts 0.
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0L;
  };
  long children = 0;
  for (pid_t p : Descendants(pid)) children += rss(p);
  // The first value is pid's own resident memory; the second is the sum over all its descendants.
  return {rss(pid), children};
}

// A session bus of the test's own, for the one-instance name.
class SessionBus {
 public:
  SessionBus()
      : proc_({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}) {
    if (auto line = proc_.ReadLine(10s)) address_ = *line;
  }
  const std::string& address() const { return address_; }

 private:
  Process proc_;
  std::string address_;
};

// One run of shell_demo; its WebKit helpers share its process group and end with it.
class Demo {
 public:
  Demo(const Xvfb& x, std::vector<std::string> args, std::map<std::string, std::string> env = {})
      : proc_(Argv(std::move(args)), Env(x, std::move(env))) {}
  ~Demo() {
    proc_.Stop();
    ::kill(-proc_.pid(), SIGKILL);
  }

  pid_t pid() const { return proc_.pid(); }
  Process& proc() { return proc_; }

  // Reads lines until one starts with `prefix`; returns it without the prefix.
  std::optional<std::string> Expect(const std::string& prefix,
                                    std::chrono::milliseconds timeout = kStartTimeout) {
    // Every line read, matching or not, is kept in lines_, so Count can later see lines that went
    // past an earlier Expect.
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto line = proc_.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      // Stops early when ReadLine gives nothing, whether from a timeout or from the output
      // closing.
      if (!line) return std::nullopt;
      lines_.push_back(*line);
      if (line->starts_with(prefix)) return line->substr(prefix.size());
    }
    return std::nullopt;
  }
  int Count(const std::string& line) const {
    return int(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  static std::vector<std::string> Argv(std::vector<std::string> args) {
    args.insert(args.begin(), kDemo);
    return args;
  }
  std::map<std::string, std::string> Env(const Xvfb& x, std::map<std::string, std::string> env) {
    // emplace leaves keys that are already present alone, so values passed by a test, such as a
    // fixed bridge token, override these defaults.
    env.emplace("DISPLAY", x.display());
    env.emplace("WAYLAND_DISPLAY", "");
    // An empty token makes the demo create its own, which the tests read from its "dev bridge: "
    // line.
    env.emplace("NORVESSA_BRIDGE_TOKEN", "");
    env.emplace("XDG_CACHE_HOME", home_.file("cache"));
    env.emplace("XDG_DATA_HOME", home_.file("data"));
    env.emplace("XDG_CONFIG_HOME", home_.file("config"));
    env.emplace("NO_AT_BRIDGE", "1");
    env.emplace("LIBGL_ALWAYS_SOFTWARE", "1");
    // Without a session bus to use, GLib would launch one for the display, and it would outlive
    // the test; a bus address where nothing listens makes the demo go without.
    env.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_.file("no-bus"));
    return env;
  }

  // Declared before proc_, so it is constructed first. proc_'s initializer calls Env, which
  // already uses home_.
  testutil::TempDir home_;
  Process proc_;
  std::vector<std::string> lines_;
};

struct Bridge {
  int port = 0;
  std::string token;
};

Bridge ParseBridgeLine(const std::string& rest) {
  // "http://127.0.0.1:PORT/#token=..."
  Bridge b;
  // The port follows the last ':'. stoi stops at the '/' of "/#token=", so "...:45123/#token=ab"
  // gives 45123.
  auto colon = rest.rfind(':');
  b.port = std::stoi(rest.substr(colon + 1));
  // 8 is the length of "/#token=". With no token in the line, as when it came from the
  // environment, token stays empty.
  if (auto t = rest.find("/#token="); t != std::string::npos) b.token = rest.substr(t + 8);
  return b;
}

std::string ReadUntil(int fd, const std::string& marker, std::chrono::milliseconds timeout) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (got.find(marker) == std::string::npos && std::chrono::steady_clock::now() < until) {
    // A 100 ms receive limit on each round lets the loop check its deadline. A timed-out recv
    // returns a negative count and the loop tries again.
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 means the peer closed the connection, so nothing more can arrive.
    if (n == 0) break;
    if (n > 0) got.append(buf, size_t(n));
  }
  return got;
}

class ShellWindow : public ::testing::Test {
 protected:
  // One Xvfb is shared by the whole suite. Each Demo gets its own home directory and process group
  // on it.
  static void SetUpTestSuite() { xvfb_ = new Xvfb(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start"; }
  static Xvfb* xvfb_;
};
Xvfb* ShellWindow::xvfb_ = nullptr;

TEST_F(ShellWindow, DevBridgeGuardsServesAndDispatches) {
  Demo demo(*xvfb_, {"--silent", "--dev-bridge=127.0.0.1:0"});
  auto line = demo.Expect("dev bridge: ");
  ASSERT_TRUE(line);
  Bridge b = ParseBridgeLine(*line);
  // No token was given in the environment, so the demo made one of 64 characters.
  ASSERT_EQ(b.token.size(), 64u);
  ASSERT_TRUE(demo.Expect("startup"));

  httplib::Client http("127.0.0.1", b.port);
  const std::string host = "127.0.0.1:" + std::to_string(b.port);
  const httplib::Headers with_token{{"X-Norvessa-Bridge-Token", b.token}};
  const std::string call_nothing = R"({"name":"nothing","args":[]})";

  // Who gets in. The page's files are public; the bridge wants the token in its header, from
  // the page's own origin. The gate's own table of cases is in gate_test.cpp; these show that
  // the server asks it, with the headers as they came.
  const std::string self = "http://" + host;
  struct Access {
    const char* what;
    std::string method, path;
    httplib::Headers headers;
    int want;
  } access[] = {
      {"page without a token", "GET", "/", {}, 200},
      {"page opened by the user", "GET", "/", {{"Sec-Fetch-Site", "none"}}, 200},
      {"page for another site", "GET", "/", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"header on a call", "POST", "/__bridge/call", with_token, 200},
      {"header on a call from the page",
       "POST",
       "/__bridge/call",
       {{"X-Norvessa-Bridge-Token", b.token}, {"Origin", self}, {"Sec-Fetch-Site", "same-origin"}},
       200},
      {"no token on a call", "POST", "/__bridge/call", {}, 403},
      {"wrong token",
       "POST",
       "/__bridge/call",
       {{"X-Norvessa-Bridge-Token", std::string(64, '0')}},
       403},
      {"query token on a call", "POST", "/__bridge/call?token=" + b.token, {}, 403},
      {"query token on events", "GET", "/__bridge/events?token=" + b.token, {}, 403},
      {"cookie on a call",
       "POST",
       "/__bridge/call",
       {{"Cookie", "norvessa_bridge_token=" + b.token}},
       403},
      {"call from another loopback port",
       "POST",
       "/__bridge/call",
       {{"X-Norvessa-Bridge-Token", b.token}, {"Origin", "http://127.0.0.1:1"}},
       403},
      {"call from the same site",
       "POST",
       "/__bridge/call",
       {{"X-Norvessa-Bridge-Token", b.token}, {"Sec-Fetch-Site", "same-site"}},
       403},
      {"foreign Host", "GET", "/", {{"Host", "rebound.test:" + std::to_string(b.port)}}, 403},
      {"other port in Host",
       "POST",
       "/__bridge/call",
       {{"X-Norvessa-Bridge-Token", b.token}, {"Host", "127.0.0.1:1"}},
       403},
  };
  // Every POST carries the "nothing" call, so a 200 shows the request reached a binding and a 403
  // shows the gate stopped it.
  for (const auto& a : access) {
    auto res = a.method == "GET"
                   ? http.Get(a.path.c_str(), a.headers)
                   : http.Post(a.path.c_str(), a.headers, call_nothing, "application/json");
    ASSERT_TRUE(res) << a.what;
    EXPECT_EQ(res->status, a.want) << a.what;
  }

  // The page and its files, with their types and the page's policy.
  auto page = http.Get("/");
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->has_header("Set-Cookie")) << "the token is never a cookie";
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), internal::PageCSP());
  EXPECT_NE(page->body.find("id=\"root\""), std::string::npos);
  EXPECT_EQ(page->body.find(b.token), std::string::npos)
      << "the token is never written into the page";
  // Each embedded file under /assets/ must come back with the type ContentTypeFor gives and
  // exactly its embedded bytes.
  for (size_t i = 0; i < internal::kEmbeddedFileCount; ++i) {
    std::string path = std::string("/") + internal::kEmbeddedFiles[i].path;
    if (!path.starts_with("/assets/")) continue;
    auto res = http.Get(path.c_str(), with_token);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), internal::ContentTypeFor(path)) << path;
    EXPECT_EQ(res->body, internal::kEmbeddedFiles[i].bytes) << path;
  }
  // Both plain and percent-encoded ".." are refused with 404, so neither can reach a file outside
  // /assets/.
  for (const char* path : {"/missing.js", "/assets/../index.html", "/assets/%2e%2e/index.html"}) {
    auto res = http.Get(path, with_token);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }

  // Calls.
  struct CallCase {
    std::string body;
    int want_status;
    std::string want_body;
  } calls[] = {
      {R"({"name":"record","args":[{"name":"r","count":2,"tags":["a"]}]})", 200,
       R"({"name":"r","count":3,"tags":["a"]})"},
      {R"({"name":"nothing","args":[]})", 200, "null"},
      {R"({"name":"add","args":[2,3]})", 200, "5"},
      {R"({"name":"add","args":[2,"3"]})", 400,
       R"({"error":"add: argument 2: json: value: cannot decode string as integer"})"},
      {R"({"name":"add","args":[2]})", 400, R"({"error":"add: expected 2 arguments, got 1"})"},
      {R"({"name":"Missing","args":[]})", 400, R"({"error":"unknown operation \"Missing\""})"},
      {R"({"args":[]})", 400, R"({"error":"bad request: \"name\" must be a string"})"},
      {R"(not json)", 400, ""},
  };
  for (const auto& c : calls) {
    auto res = http.Post("/__bridge/call", with_token, c.body, "application/json");
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.want_status) << c.body;
    // An empty want_body checks only the status, as for the body that is not JSON.
    if (!c.want_body.empty()) {
      EXPECT_EQ(res->body, c.want_body) << c.body;
    }
  }
  auto open = http.Post("/__bridge/open", with_token, R"({"url":"file:///etc/passwd"})",
                        "application/json");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 400);
  EXPECT_EQ(open->body,
            R"({"error":"shell: open url: only http and https addresses can be opened"})");

  // An emitted event reaches an event stream.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(b.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req = "GET /__bridge/events HTTP/1.1\r\nHost: " + host +
                    "\r\nX-Norvessa-Bridge-Token: " + b.token + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
  std::string head = ReadUntil(fd, "\r\n\r\n", 5s);
  EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
  EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
  auto emitted = http.Post("/__bridge/call", with_token,
                           R"({"name":"emit","args":["open-settings"]})", "application/json");
  ASSERT_TRUE(emitted);
  // "true" is what WithRuntime returns once the startup hook has stored the runtime.
  EXPECT_EQ(emitted->body, "true");
  // An event record ends with a blank line, so reading until "\n\n" waits for the whole record.
  std::string events = ReadUntil(fd, "\n\n", 5s);
  EXPECT_NE(events.find("data: {\"name\": \"open-settings\"}\n\n"), std::string::npos) << events;

  // Hidden at start; shown on request.
  EXPECT_FALSE(AnyViewable(FindWindows(xvfb_->display(), demo.pid(), "Norvessa")));
  http.Post("/__bridge/call", with_token, R"({"name":"show","args":[]})", "application/json");
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return AnyViewable(FindWindows(xvfb_->display(), demo.pid(), "Norvessa")); }, 10s));

  // Quit with an event stream still open: the shutdown hook runs once and the program ends well.
  http.Post("/__bridge/call", with_token, R"({"name":"quit","args":[]})", "application/json");
  // The demo adds " canceled" only when the runtime's context is already done as the shutdown hook
  // runs.
  EXPECT_EQ(demo.Expect("shutdown", 10s), " canceled") << "the context ends before the hook";
  auto status = demo.proc().Wait(10s);
  ::close(fd);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Drives the page bridge from inside the page and reports what came back.
constexpr char kProbeScript[] = R"JS(
window.addEventListener("load", async () => {
  const n = window.norvessa, out = [];
  const fail = async (p) => { try { await p; return "resolved"; } catch (e) { return String(e && e.message || e); } };
  out.push(await n.call("echo", "hi"));
  out.push(JSON.stringify(await n.call("record", {name: "r", count: 1})));
  out.push(String(await n.call("nothing")));
  out.push(await fail(n.call("add", 1, "x")));
  out.push(await fail(n.call("Missing")));
  out.push(await fail(n.openURL("file:///etc/passwd")));
  // Only the bridge script's POSTs reach the bindings; a plain load of the address does not.
  const plain = await fetch("norvessa://app/__bridge/call");
  out.push(plain.status + " " + await plain.text());
  let got = 0;
  await new Promise(async (resolve) => {
    n.on("open-settings", () => { got++; resolve(); });
    while (!(await n.call("emit", "open-settings"))) await new Promise((r) => setTimeout(r, 50));
  });
  n.off("open-settings");
  await n.call("emit", "open-settings");
  await new Promise((r) => setTimeout(r, 200));
  out.push("events=" + got);
  await n.call("report", out.join("|"));
  requestAnimationFrame(() => requestAnimationFrame(() => n.call("painted")));
});
)JS";

TEST_F(ShellWindow, WindowMapsAndPageBridgeAnswers) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.file("probe.js"), kProbeScript);
  Demo demo(*xvfb_, {"--script=" + dir.file("probe.js")});
  auto report = demo.Expect("report ");
  ASSERT_TRUE(report);
  // In the expected report, count 1 comes back as 2 and the missing tags come back as null. The
  // plain fetch gets a 400, and events=1 shows that off removed the listener before the second
  // emit.
  EXPECT_EQ(*report,
            "hi|{\"name\":\"r\",\"count\":2,\"tags\":null}|null"
            "|add: argument 2: json: value: cannot decode string as integer"
            "|unknown operation \"Missing\""
            "|shell: open url: only http and https addresses can be opened"
            "|400 shell: bridge: not a request of the page's bridge"
            "|events=1");
  auto painted = demo.Expect("painted ");
  ASSERT_TRUE(painted);

  std::vector<WindowInfo> windows;
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return AnyViewable(windows = FindWindows(xvfb_->display(), demo.pid(), "Norvessa")); },
      10s));
  ASSERT_EQ(windows.size(), 1u);
  // 420 by 640 is the same size the Edge command line asks for.
  EXPECT_EQ(windows[0].width, 420);
  EXPECT_EQ(windows[0].height, 640);

  std::this_thread::sleep_for(1s);  // let the page settle before measuring idle memory
  auto [own, web] = ResidentKiB(demo.pid());
  std::cout << "first paint after " << *painted << " ms; resident: program " << own / 1024
            << " MiB, web-view processes " << web / 1024 << " MiB\n";
}

TEST_F(ShellWindow, ClosingTheWindowRunsShutdownAndExitsZero) {
  Demo demo(*xvfb_, {"--dev-bridge=127.0.0.1:0"}, {{"NORVESSA_BRIDGE_TOKEN", "t0ken-from-env"}});
  auto line = demo.Expect("dev bridge: ");
  ASSERT_TRUE(line);
  // A token taken from the environment is not printed, so the line holds only the address.
  EXPECT_EQ(line->find("token"), std::string::npos)
      << "a token from the environment is not printed";
  ASSERT_TRUE(demo.Expect("startup"));
  std::vector<unsigned long> ids;
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        ids.clear();
        return AnyViewable(FindWindows(xvfb_->display(), demo.pid(), "Norvessa", &ids));
      },
      10s));
  // SendDelete is sent to the first viewable window found for the demo's pid.
  SendDelete(xvfb_->display(), ids.at(0));
  EXPECT_EQ(demo.Expect("shutdown", 10s), " canceled") << "the context ends before the hook";
  auto status = demo.proc().Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // A second shutdown line would appear here if the hook ran again.
  EXPECT_FALSE(demo.Expect("shutdown", 200ms)) << "the shutdown hook runs once";
}

// Started hidden, the program runs no web engine and maps none of its libraries; the first show
// loads the window's module and builds the page, and an event raised right after that show
// reaches a listener that subscribes only once the page is up.
constexpr char kLateListenerScript[] = R"JS(
window.addEventListener("load", () => {
  const n = window.norvessa;
  setTimeout(() => {
    n.on("open-settings", async () => {
      await n.call("report", "open-settings after " + await n.call("echo", "show"));
    });
  }, 1500);
});
)JS";

TEST_F(ShellWindow, SilentStartRunsNoWebEngineUntilShown) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.file("late.js"), kLateListenerScript);
  std::vector<std::string> args{"--silent", "--dev-bridge=127.0.0.1:0",
                                "--emit-on-show=open-settings", "--script=" + dir.file("late.js")};
  // Six icon sizes are given, in the same order IconWidths is expected to report them.
  for (const char* px : {"16", "24", "32", "48", "64", "128"}) {
    args.push_back(std::string("--icon-file=" NORVESSA_ICON_DIR "/hicolor/") + px + "x" + px +
                   "/apps/norvessa.png");
  }
  Demo demo(*xvfb_, args);
  auto line = demo.Expect("dev bridge: ");
  ASSERT_TRUE(line);
  Bridge b = ParseBridgeLine(*line);
  ASSERT_TRUE(demo.Expect("startup"));
  httplib::Client http("127.0.0.1", b.port);
  const httplib::Headers with_token{{"X-Norvessa-Bridge-Token", b.token}};
  auto echo = http.Post("/__bridge/call", with_token, R"({"name":"echo","args":["hidden"]})",
                        "application/json");
  ASSERT_TRUE(echo);
  // The answer is JSON, so the echoed string comes back in quotes.
  EXPECT_EQ(echo->body, "\"hidden\"") << "bound calls work before the first show";
  // Waits a second so that any helper process or library load would have shown up by the checks
  // below.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(WebEngineProcesses(demo.pid()), 0);
  EXPECT_EQ(WebEngineLibraries(demo.pid()), std::set<std::string>{})
      << "the web engine's libraries are loaded only with the window's module, at the first show";
  EXPECT_FALSE(AnyViewable(FindWindows(xvfb_->display(), demo.pid(), "Norvessa")));

  auto shown =
      http.Post("/__bridge/call", with_token, R"({"name":"show","args":[]})", "application/json");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->body, "true");
  // The report joins the event with an echo call, so it also shows that calls work from inside the
  // listener.
  EXPECT_EQ(demo.Expect("report "), "open-settings after show");
  EXPECT_GT(WebEngineProcesses(demo.pid()), 0);
  EXPECT_TRUE(WebEngineLibraries(demo.pid()).contains("norvessa-webview.so"));
  std::vector<unsigned long> ids;
  EXPECT_TRUE(AnyViewable(FindWindows(xvfb_->display(), demo.pid(), "Norvessa", &ids)));
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(IconWidths(xvfb_->display(), ids[0]), (std::vector<int>{16, 24, 32, 48, 64, 128}))
      << "the window's icon from the program's own icon files, made at the first show";
}

// A second launch on the same session bus shows the first one's window and ends with 0; with
// "--silent" it only ends. Another instance name runs side by side.
TEST_F(ShellWindow, SecondLaunchShowsTheFirstAndEnds) {
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  const std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  Demo first(*xvfb_, {"--single", "--silent"}, env);
  ASSERT_TRUE(first.Expect("startup"));

  auto launch = [&](std::vector<std::string> args, std::map<std::string, std::string> more = {}) {
    // insert leaves keys that are already in `more` alone, so per-launch variables such as
    // NORVESSA_DEV_INSTANCE are added alongside the bus address.
    more.insert(env.begin(), env.end());
    auto second = std::make_unique<Demo>(*xvfb_, std::move(args), more);
    return second;
  };
  {
    auto quiet = launch({"--single", "--silent"});
    auto status = quiet->proc().Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // An exit with status 0 and no "startup" means the launch handed off to the first instance
    // instead of running.
    EXPECT_FALSE(quiet->Expect("startup", 100ms));
  }
  // Gives any show that the quiet launch might have caused time to appear before checking that it
  // did not.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(AnyViewable(FindWindows(xvfb_->display(), first.pid(), "Norvessa")))
      << "a silent second launch shows nothing";
  {
    // Another instance name starts its own program. The Demo destructor ends it at the close of
    // the block.
    auto other = launch({"--single", "--silent"}, {{"NORVESSA_DEV_INSTANCE", "other_run"}});
    EXPECT_TRUE(other->Expect("startup")) << "another instance name is another program";
  }
  {
    auto again = launch({"--single"});
    auto status = again->proc().Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // Without --silent, the second launch ends the same way but makes the first instance show its
    // window.
    EXPECT_FALSE(again->Expect("startup", 100ms)) << "no second program ran";
  }
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return AnyViewable(FindWindows(xvfb_->display(), first.pid(), "Norvessa")); }, 10s));
}

// 200 slow calls at once from the page all answer; none fails as a call.
constexpr char kManyCallsScript[] = R"JS(
window.addEventListener("load", async () => {
  const n = window.norvessa;
  const t0 = performance.now();
  const all = await Promise.allSettled(Array.from({length: 200}, (_, i) => n.call("slow", 500, i)));
  const ok = all.filter((r, i) => r.status === "fulfilled" && r.value === i).length;
  const failed = all.filter((r) => r.status === "rejected").map((r) => String(r.reason));
  await n.call("report", ok + " answered, " + failed.length + " failed " + (failed[0] || ""));
  await n.call("report", "elapsed " + Math.round(performance.now() - t0));
});
)JS";

TEST_F(ShellWindow, ManySlowCallsFromThePageAllAnswer) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.file("many.js"), kManyCallsScript);
  Demo demo(*xvfb_, {"--script=" + dir.file("many.js")});
  // The trailing space is expected because failed[0] is undefined and the script then adds "".
  EXPECT_EQ(demo.Expect("report ", 60s), "200 answered, 0 failed ");
  auto elapsed = demo.Expect("report elapsed ");
  ASSERT_TRUE(elapsed);
  std::cout << "200 calls of 500 ms each answered after " << *elapsed << " ms\n";
}

// From the moment it maps, the window shows the page's background, never a white or unpainted
// frame, whether started shown or shown after a hidden start.
TEST_F(ShellWindow, WindowMapsPaintedInTheBackground) {
  // Runs once started shown and once shown through the bridge after a hidden start.
  for (bool silent : {false, true}) {
    std::vector<std::string> args{"--dev-bridge=127.0.0.1:0"};
    if (silent) args.push_back("--silent");
    Demo demo(*xvfb_, args, {{"NORVESSA_BRIDGE_TOKEN", "paint-token"}});
    auto line = demo.Expect("dev bridge: ");
    ASSERT_TRUE(line);
    ASSERT_TRUE(demo.Expect("startup"));
    if (silent) {
      httplib::Client http("127.0.0.1", ParseBridgeLine(*line).port);
      http.Post("/__bridge/call", {{"X-Norvessa-Bridge-Token", "paint-token"}},
                R"({"name":"show","args":[]})", "application/json");
    }
    std::vector<unsigned long> ids;
    ASSERT_TRUE(testutil::WaitFor(
        [&] {
          ids.clear();
          return AnyViewable(FindWindows(xvfb_->display(), demo.pid(), "Norvessa", &ids));
        },
        10s));
    // Frames from the map until the page has long been drawn.
    int frames = 0;
    auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
      // A negative share means no frame could be read. The loop then tries again at once until the
      // deadline.
      ColourShares s = ShareOf(xvfb_->display(), ids.at(0), 0x0c0d10);
      if (s.colour < 0) continue;
      ++frames;
      EXPECT_GT(s.colour, 0.5) << (silent ? "shown after --silent" : "started shown") << ", frame "
                               << frames;
      EXPECT_LT(s.white, 0.01) << (silent ? "shown after --silent" : "started shown") << ", frame "
                               << frames;
      // Stops at the first bad frame so that one fault does not repeat for every later frame.
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(frames, 0);
  }
}

// Closing the window while a bound call hangs ends the process within a second.
constexpr char kHangScript[] = R"JS(
window.addEventListener("load", () => { window.norvessa.call("hang"); });
)JS";

TEST_F(ShellWindow, ClosingDuringAHangingCallEndsAtOnce) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.file("hang.js"), kHangScript);
  Demo demo(*xvfb_, {"--dev-bridge=127.0.0.1:0", "--script=" + dir.file("hang.js")},
            {{"NORVESSA_BRIDGE_TOKEN", "hang-token"}});
  auto line = demo.Expect("dev bridge: ");
  ASSERT_TRUE(line);
  Bridge b = ParseBridgeLine(*line);
  ASSERT_TRUE(demo.Expect("hanging"));
  // A dev-bridge call that hangs too.
  std::thread bridge_call([port = b.port] {
    httplib::Client http("127.0.0.1", port);
    // The read limit lets this thread end even if the connection is not closed when the program
    // exits.
    http.set_read_timeout(5, 0);
    http.Post("/__bridge/call", {{"X-Norvessa-Bridge-Token", "hang-token"}},
              R"({"name":"hang","args":[]})", "application/json");
  });
  // The second "hanging" line comes from the bridge call, so both calls are stuck before the
  // window is closed.
  ASSERT_TRUE(demo.Expect("hanging"));
  std::vector<unsigned long> ids;
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        ids.clear();
        return AnyViewable(FindWindows(xvfb_->display(), demo.pid(), "Norvessa", &ids));
      },
      10s));
  auto t0 = std::chrono::steady_clock::now();
  SendDelete(xvfb_->display(), ids.at(0));
  auto status = demo.proc().Wait(5s);
  auto took = std::chrono::steady_clock::now() - t0;
  // Joined before the checks, so the thread never outlives the test's locals.
  bridge_call.join();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
}

// A second dev bridge on an address in use: a clear error and a status that is not 0.
TEST_F(ShellWindow, DevBridgeAddressInUseEndsTheProgram) {
  Demo first(*xvfb_, {"--silent", "--dev-bridge=127.0.0.1:0"});
  auto line = first.Expect("dev bridge: ");
  ASSERT_TRUE(line);
  Bridge b = ParseBridgeLine(*line);
  Demo second(*xvfb_, {"--silent", "--dev-bridge=127.0.0.1:" + std::to_string(b.port)});
  auto status = second.proc().Wait(10s);
  ASSERT_TRUE(status);
  // A failed dev-bridge start ends the demo with kDevBridgeExitStatus before any hook runs.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == kDevBridgeExitStatus) << *status;
  EXPECT_FALSE(second.Expect("startup", 100ms));
}

TEST(ShellNoDisplay, RunFailsCleanly) {
  // Started without the Demo environment and with no display of either kind, so Run fails and the
  // demo exits with 1.
  Process demo({kDemo}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  auto status = demo.Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_FALSE(demo.ReadLine(100ms)) << "no hook ran";
}

}  // namespace
}  // namespace norvessa::shell
