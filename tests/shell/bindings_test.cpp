/*
 * Unit tests for the shell layer. Bindings dispatch a JSON argument array to a typed handler and
 * encode its result, and give errors naming the operation and argument. CheckOpenableURL limits
 * which links may open. The embedded asset table and its content types and CSP are checked, along
 * with the theme colours kept in step with the stylesheet. The dev bridge must stay on loopback,
 * handle many slow calls at once, stop without waiting, and hold its port alone. The page server
 * queues an event until the first event stream opens.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "shell/internal.h"
#include "shell/shell.h"
#include "testutil/testutil.h"

namespace norvessa::shell {
namespace {

struct Creds {
  std::string Email;
  bool Remember = false;
  // Drives both decoding and encoding. With kOmitEmpty, remember is left out of the output when
  // false.
  static constexpr auto JsonFields() {
    return std::tuple{json::F("email", &Creds::Email),
                      json::F("remember", &Creds::Remember, json::kOmitEmpty)};
  }
};

struct LoginResult {
  bool OK = false;
  std::string Code;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("ok", &LoginResult::OK),
                      json::F("code", &LoginResult::Code, json::kOmitEmpty)};
  }
};

// Handlers take arguments by const reference or by value and may return a struct, a scalar or
// nothing, so each decoding path runs.
Bindings Table() {
  Bindings b;
  b.Bind("Login", [](const std::string& email, std::string password) {
    return LoginResult{email == "a@b.test" && password == "pw", ""};
  });
  b.Bind("Add", [](int64_t a, int64_t c) { return a + c; });
  b.Bind("Nothing", [] {});
  b.Bind("Check", [](Creds c) { return c; });
  b.Bind("Flag", [](bool on) { return !on; });
  return b;
}

TEST(Bindings, DecodesArgumentsAndEncodesResults) {
  Bindings b = Table();
  struct Case {
    const char* name;
    const char* args;
    const char* want;
  } cases[] = {
      {"Login", R"(["a@b.test","pw"])", R"({"ok":true})"},
      {"Add", "[40, 2]", "42"},
      {"Nothing", "[]", "null"},
      {"Nothing", "null", "null"},
      {"Check", R"([{"email":"x@y.test","remember":true,"extra":1}])",
       R"({"email":"x@y.test","remember":true})"},
      {"Check", "[null]", R"({"email":""})"},
      {"Flag", "[false]", "true"},
  };
  for (const auto& c : cases) {
    auto r = b.Call(c.name, json::Parse(c.args).value());
    ASSERT_TRUE(r) << c.name << " " << c.args << ": " << r.error().message();
    EXPECT_EQ(r->dump(), c.want) << c.name << " " << c.args;
  }
}

TEST(Bindings, RejectsBadCallsWithClearMessages) {
  Bindings b = Table();
  struct Case {
    const char* name;
    const char* args;
    const char* want;
  } cases[] = {
      {"Login", R"(["a@b.test", 5])",
       "Login: argument 2: json: value: cannot decode number as string"},
      {"Login", R"(["a@b.test"])", "Login: expected 2 arguments, got 1"},
      {"Nothing", "[1]", "Nothing: expected 0 arguments, got 1"},
      {"Add", "[1, 2.5]", "Add: argument 2: json: value: cannot decode number as integer"},
      {"Add", "[9223372036854775808, 1]",
       "Add: argument 1: json: value: cannot decode number as integer in range"},
      {"Check", R"([{"email": 3}])",
       "Check: argument 1: json: member \"email\": cannot decode number as string"},
      {"Check", R"(["x"])", "Check: argument 1: json: value: cannot decode string as object"},
      {"Flag", R"({"on": true})", "Flag: arguments: json: value: cannot decode object as array"},
      {"Missing", "[]", "unknown operation \"Missing\""},
  };
  for (const auto& c : cases) {
    auto r = b.Call(c.name, json::Parse(c.args).value());
    ASSERT_FALSE(r) << c.name << " " << c.args;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Bindings, LaterBindingReplacesEarlier) {
  Bindings b;
  b.Bind("Op", [] { return 1; });
  // Binding the same name again replaces the handler. Has compares names with exact case.
  b.Bind("Op", [] { return 2; });
  EXPECT_EQ(b.Call("Op", json::Value::array())->dump(), "2");
  EXPECT_TRUE(b.Has("Op"));
  EXPECT_FALSE(b.Has("op"));
}

TEST(OpenableURL, OnlyWebAddressesWithAHost) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://norvessa.test/privacy", true},
      {"http://localhost:8080/", true},
      {"HTTPS://norvessa.test/terms", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"norvessa://app/index.html", false},
      {"https://", false},
      {"/relative/path", false},
      {"", false},
      {"mailto:someone@norvessa.test", false},
  };
  for (const auto& c : cases) {
    auto r = CheckOpenableURL(c.url);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    if (!r) {
      EXPECT_EQ(r.error().message(),
                "shell: open url: only http and https addresses can be opened");
    }
  }
  // 15 visible characters plus the embedded NUL and "x" make 17 bytes. The check must see the
  // whole view and refuse the NUL rather than stop at it.
  EXPECT_FALSE(CheckOpenableURL(std::string_view("https://a.test/\0x", 17)));
}

TEST(Assets, ServesOnlyEmbeddedFilesWithTheirTypes) {
  auto index = internal::FindAsset("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("id=\"root\""), std::string_view::npos);
  EXPECT_EQ(internal::FindAsset("/index.html")->body, index->body);
  for (const char* path : {"/index.htm", "index.html", "/../index.html", "/assets/../index.html",
                           "/assets/", "//index.html", "/./index.html", "/%69ndex.html"}) {
    EXPECT_FALSE(internal::FindAsset(path)) << path;
  }
  // Every embedded file must be reachable at "/" plus its stored path with its full size.
  for (size_t i = 0; i < internal::kEmbeddedFileCount; ++i) {
    std::string path = std::string("/") + internal::kEmbeddedFiles[i].path;
    EXPECT_EQ(internal::FindAsset(path)->body.size(), internal::kEmbeddedFiles[i].bytes.size());
  }
}

// The window's first colour is the page's own background of the palette it starts in.
TEST(Assets, ThemeBackgroundMatchesThePagePalette) {
  auto css = testutil::ReadFile(std::string(NORVESSA_SOURCE_DIR) + "/frontend/src/styles.css");
  ASSERT_TRUE(css);
  auto hex = [](Rgba c) {
    // Eight bytes fit "#rrggbb" and the terminating NUL.
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
    return std::string(buf);
  };
  auto light = css->find(":root[data-theme='light']");
  ASSERT_NE(light, std::string::npos);
  // The stylesheet's first --bg must be dark's colour, and the first --bg after the light selector
  // must be light's.
  EXPECT_EQ(css->find("--bg: " + hex(ThemeBackground("dark"))), css->find("--bg: "));
  EXPECT_EQ(css->find("--bg: " + hex(ThemeBackground("light")), light), css->find("--bg: ", light));
  // Any other theme name and the default Options fall back to the dark background.
  EXPECT_EQ(hex(ThemeBackground("system")), hex(ThemeBackground("dark")));
  EXPECT_EQ(hex(Options{}.background), hex(ThemeBackground("dark")));
  EXPECT_EQ(ThemeBackground("light").a, 255);
}

TEST(Assets, ContentTypesAndPolicy) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-1a2b.js", "text/javascript"},
      {"assets/index-1a2b.CSS", "text/css"},
      {"assets/logo.svg", "image/svg+xml"},
      {"assets/icon.png", "image/png"},
      {"assets/data.json", "application/json"},
      {"assets/blob", "application/octet-stream"},
      {"assets.d/blob", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::ContentTypeFor(c.path), c.want) << c.path;
  // The policy must allow the page's own origin and inline code, the norvessa: scheme, and data:
  // images.
  const std::string& csp = internal::PageCSP();
  EXPECT_TRUE(csp.starts_with("default-src 'self' 'unsafe-inline'")) << csp;
  EXPECT_NE(csp.find("norvessa:"), std::string::npos) << csp;
  EXPECT_NE(csp.find("img-src 'self' data:"), std::string::npos) << csp;
}

// The dev bridge never hands the page's bindings to anything off this machine.
class IdleRuntime : public Runtime {
 public:
  // Every method is a no-op except OpenURL, so the tests exercise only the bridge and server.
  Context context() const override { return Context::Background(); }
  void ShowWindow() override {}
  void Unminimise() override {}
  void Quit() override {}
  void Emit(std::string_view) override {}
  // Runs the URL check and opens nothing.
  Result<> OpenURL(std::string_view url) override { return CheckOpenableURL(url); }
};

TEST(DevBridge, ListensOnLoopbackOnly) {
  auto b = std::make_shared<const Bindings>();
  auto rt = std::make_shared<IdleRuntime>();
  struct Case {
    const char* address;
    const char* want;
  } refused[] = {
      {"0.0.0.0:8080", "shell: dev bridge: host \"0.0.0.0\" is not a loopback address"},
      {"192.0.2.1:8080", "shell: dev bridge: host \"192.0.2.1\" is not a loopback address"},
      {":8080", "shell: dev bridge: host \"\" is not a loopback address"},
      {"127.0.0.1", "shell: dev bridge: address must be HOST:PORT"},
      {"127.0.0.1:http", "shell: dev bridge: bad port \"http\""},
      {"127.0.0.1:70000", "shell: dev bridge: bad port \"70000\""},
      {"127.0.0.1:", "shell: dev bridge: bad port \"\""},
  };
  for (const auto& c : refused) {
    auto r = internal::StartDevBridge(c.address, b, rt);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The refused cases ran without a token; the starts that succeed here and below run with one
  // set.
  testutil::ScopedEnv token("NORVESSA_BRIDGE_TOKEN", "unit-token");
  // Port 0 lets the system choose a free port, and the URL must report the chosen one, not 0.
  auto r = internal::StartDevBridge("127.0.0.1:0", b, rt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE((*r)->url().starts_with("http://127.0.0.1:")) << (*r)->url();
  EXPECT_NE((*r)->url(), "http://127.0.0.1:0/");
  (*r)->Emit("open-settings");
  (*r)->Stop();
}

// 200 slow calls at once through the dev bridge all answer, none fails; stopping the bridge
// while a call hangs returns at once and the hanging call keeps what it uses alive.
TEST(DevBridge, ManySlowCallsAnswerAndStopDoesNotWaitForThem) {
  testutil::ScopedEnv token("NORVESSA_BRIDGE_TOKEN", "unit-token");
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int in_flight = 0;
    bool release = false;
  };
  auto g = std::make_shared<Gate>();
  auto table = std::make_shared<Bindings>();
  // Each call counts itself in and holds the mutex only while waiting, so all 200 can be waiting
  // at once.
  table->Bind("Slow", [g](int64_t n) {
    std::unique_lock lock(g->mu);
    ++g->in_flight;
    g->cv.notify_all();
    // Answers once all 200 are running together, so a bridge that serialises them fails.
    g->cv.wait_for(lock, std::chrono::seconds(20), [&] { return g->in_flight >= 200; });
    return n;
  });
  table->Bind("Hang", [g] {
    std::unique_lock lock(g->mu);
    g->cv.wait(lock, [&] { return g->release; });
  });
  auto rt = std::make_shared<IdleRuntime>();
  auto bridge = internal::StartDevBridge("127.0.0.1:0", table, rt);
  ASSERT_TRUE(bridge) << bridge.error().message();
  int port = std::stoi((*bridge)->url().substr(17));

  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  // One slot per call, so each client thread writes its own entry without locking.
  std::vector<std::string> failures(200);
  for (int i = 0; i < 200; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client http("127.0.0.1", port);
      // The 30 s read timeout outlasts the 20 s a Slow call may wait, so a serialised bridge shows
      // as a wrong answer rather than a client timeout.
      http.set_read_timeout(30, 0);
      auto res =
          http.Post("/__bridge/call", {{"X-Norvessa-Bridge-Token", "unit-token"}},
                    R"({"name":"Slow","args":[)" + std::to_string(i) + "]}", "application/json");
      if (res && res->status == 200 && res->body == std::to_string(i)) {
        ++ok;
      } else {
        failures[i] =
            res ? std::to_string(res->status) + " " + res->body : httplib::to_string(res.error());
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 200);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(failures[i], "") << "call " << i;

  // Hang never returns on its own, so this request stays open until release is set below.
  std::thread hanging([port] {
    httplib::Client http("127.0.0.1", port);
    http.Post("/__bridge/call", {{"X-Norvessa-Bridge-Token", "unit-token"}},
              R"({"name":"Hang","args":[]})", "application/json");
  });
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        std::lock_guard lock(g->mu);
        // Hang does not count itself in in_flight, so this only confirms the Slow calls are done.
        // The pause that follows gives the Hang request time to reach its handler.
        return g->in_flight == 200 && !g->release;
      },
      std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  (*bridge)->Stop();
  bridge->reset();
  table.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  {
    std::lock_guard lock(g->mu);
    // Release is set under the mutex before notifying so the waiting predicate cannot miss it,
    // letting the Hang request finish and join return.
    g->release = true;
  }
  g->cv.notify_all();
  hanging.join();
}

// The address is the bridge's alone: neither a second bridge nor a listener that asks to share
// the port (SO_REUSEPORT) can bind it while the bridge runs.
TEST(DevBridge, BindsExclusively) {
  testutil::ScopedEnv token("NORVESSA_BRIDGE_TOKEN", "unit-token");
  auto b = std::make_shared<const Bindings>();
  auto rt = std::make_shared<IdleRuntime>();
  auto first = internal::StartDevBridge("127.0.0.1:0", b, rt);
  ASSERT_TRUE(first) << first.error().message();
  std::string port = (*first)->url().substr(17);
  // The URL ends in "/", so substr(17) gives "PORT/".
  port.pop_back();  // the trailing "/"
  auto second = internal::StartDevBridge("127.0.0.1:" + port, b, rt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "shell: dev bridge: cannot listen on 127.0.0.1:" + port + ": address in use");

  // Even a socket that asks to share the address with both reuse options must be refused the
  // bridge's port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(std::stoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << "a sharing listener got the bridge's port";
  ::close(fd);
  (*first)->Stop();
}

// An event raised while no event stream is open (the page still starting) reaches the first
// stream that opens; later ones reach the open stream at once.
TEST(PageServer, AnEventWaitsForTheFirstStream) {
  auto b = std::make_shared<const Bindings>();
  auto rt = std::make_shared<IdleRuntime>();
  // Port 0 lets the system choose. The page address carries the secret in its fragment, so
  // requests must present it as the bridge token.
  auto started = internal::StartPageServer({"127.0.0.1", "127.0.0.1", 0}, "unit-secret", b, rt);
  ASSERT_TRUE(started) << started.error().message();
  auto server = *started;
  EXPECT_TRUE(server->PageAddress().ends_with("/#token=unit-secret")) << server->PageAddress();
  // Raised before any stream exists, so the server has to hold this event for the first reader.
  server->Emit("open-settings");
  int port = std::stoi(server->url().substr(17));

  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  std::thread reader([&] {
    httplib::Client http("127.0.0.1", port);
    http.Get("/__bridge/events", {{"X-Norvessa-Bridge-Token", "unit-secret"}},
             [&](const char* data, size_t n) {
               std::lock_guard lock(mu);
               got.append(data, n);
               cv.notify_all();
               // Returning false once "second" has arrived ends the streaming GET, which lets
               // reader.join return.
               return got.find("second") == std::string::npos;
             });
  });
  // Waits up to 10 s for the text to appear in what the stream has delivered so far.
  auto seen = [&](std::string_view what) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10),
                       [&] { return got.find(what) != std::string::npos; });
  };
  EXPECT_TRUE(seen(R"(data: {"name": "open-settings"})")) << got;
  // With the stream now open, this event is delivered at once instead of being queued.
  server->Emit("second");
  EXPECT_TRUE(seen(R"(data: {"name": "second"})")) << got;
  reader.join();
  server->Stop();
}

}  // namespace
}  // namespace norvessa::shell
