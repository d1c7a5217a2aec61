// The Windows shell: the run loop with its posted work, close and quit, the dev bridge over the
// shell's own Winsock server, spoken to with raw HTTP as a browser would, and how the window
// finds and starts Edge.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/win32.h"
#include "shell/browser_windows.h"
#include "shell/internal.h"
#include "shell/shell.h"

namespace norvessa::shell {
namespace {

// One request on a connection of its own; the whole answer, as the server closes after it.
std::string Exchange(int port, const std::string& request, int read_limit_ms = 10000) {
  // A fresh TCP connection to loopback for each request, so every case in a table starts with no
  // earlier state.
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    // Failure comes back as plain text rather than an HTTP answer, so Status reports -1 for it.
    return "connect failed";
  }
  // Winsock takes SO_RCVTIMEO as a DWORD in milliseconds. Without a limit, a server that never
  // closes would block the read loop forever. With it, recv fails after the limit and the loop
  // returns whatever has arrived.
  DWORD limit = DWORD(read_limit_ms);
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  ::send(s, request.data(), int(request.size()), 0);
  std::string out;
  char buf[4096];
  // Reads until the server closes (recv returns 0) or recv fails or times out (below 0).
  for (int n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  ::closesocket(s);
  return out;
}

int Status(const std::string& answer) {
  // Reads the three digits after "HTTP/1.1 ". For example "HTTP/1.1 403 Forbidden" gives "403",
  // which becomes 403. Any other start gives -1.
  return answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : -1;
}

std::string Body(const std::string& answer) {
  // Everything after the first blank line. A chunked body comes back with its chunk framing still
  // in it.
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// A runtime whose actions all do nothing and whose context never ends, so the bridge can run
// without a window.
class NoRuntime final : public Runtime {
 public:
  Context context() const override { return Context::Background(); }
  void ShowWindow() override {}
  void Unminimise() override {}
  void Quit() override {}
  void Emit(std::string_view) override {}
  Result<> OpenURL(std::string_view) override { return {}; }
};

struct Bridge {
  std::shared_ptr<Runtime> runtime = std::make_shared<NoRuntime>();
  std::shared_ptr<internal::DevBridge> bridge;
  int port = 0;
  std::string token;

  Bridge() {
    auto table = std::make_shared<Bindings>();
    table->Bind("Add", [](int64_t a, int64_t b) { return a + b; });
    // Set before StartDevBridge, so this bridge expects "test-token". Call's default token and the
    // raw requests below rely on that value.
    _putenv_s("NORVESSA_BRIDGE_TOKEN", "test-token");
    // Port 0 lets the system pick a free port. The actual port is read back from url().
    auto r = internal::StartDevBridge("127.0.0.1:0", table, runtime);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    if (!r) return;
    bridge = *r;
    port = std::stoi(bridge->url().substr(std::string("http://127.0.0.1:").size()));
  }
  ~Bridge() {
    // Stop runs only when the start succeeded, because bridge stays empty after a failed start.
    if (bridge) bridge->Stop();
  }
  std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
  std::string Call(const std::string& body, const std::string& token = "test-token") const {
    // A raw POST carrying the token header and an exact Content-Length, so the server can read the
    // body without the connection closing first.
    return Exchange(port, "POST /__bridge/call HTTP/1.1\r\n" + Host() +
                              "X-Norvessa-Bridge-Token: " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
  }
};

TEST(DevBridge, AnswersCallsAndRefusesStrangers) {
  Bridge b;
  ASSERT_NE(b.port, 0);
  auto ok = b.Call(R"({"name":"Add","args":[40,2]})");
  EXPECT_EQ(Status(ok), 200) << ok;
  EXPECT_EQ(Body(ok), "42");
  auto unknown = b.Call(R"({"name":"Nope","args":[]})");
  EXPECT_EQ(Status(unknown), 400);
  EXPECT_NE(Body(unknown).find("Nope"), std::string::npos) << unknown;
  // A wrong token is refused with 403 before the call's name or arguments matter.
  EXPECT_EQ(Status(b.Call(R"({"name":"Add","args":[40,2]})", "wrong")), 403);

  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"page without a token", "GET / HTTP/1.1\r\n" + b.Host() + "\r\n", 200},
      {"another Host", "GET / HTTP/1.1\r\nHost: evil.test\r\n\r\n", 403},
      {"a call from another loopback port",
       "POST /__bridge/call HTTP/1.1\r\n" + b.Host() +
           "X-Norvessa-Bridge-Token: test-token\r\nOrigin: http://127.0.0.1:1\r\n"
           "Content-Length: 2\r\n\r\n{}",
       403},
      {"events by a token in the query",
       "GET /__bridge/events?token=test-token HTTP/1.1\r\n" + b.Host() + "\r\n", 403},
      {"a file outside the table", "GET /assets/../../secret HTTP/1.1\r\n" + b.Host() + "\r\n",
       404},
      {"a call by GET",
       "GET /__bridge/call HTTP/1.1\r\n" + b.Host() + "X-Norvessa-Bridge-Token: test-token\r\n\r\n",
       405},
      {"a body over the limit",
       "POST /__bridge/call HTTP/1.1\r\n" + b.Host() +
           "X-Norvessa-Bridge-Token: test-token\r\nContent-Length: 2000000\r\n\r\n",
       413},
      {"no request line", "\r\n\r\n", 400},
  };
  // Each request goes out on its own connection, so a refusal in one case cannot affect the next.
  for (const auto& c : cases) EXPECT_EQ(Status(Exchange(b.port, c.request)), c.status) << c.what;

  auto page = Exchange(b.port, "GET / HTTP/1.1\r\n" + b.Host() + "\r\n");
  // Searches the raw answer, headers included, so the check covers a cookie set anywhere in the
  // response.
  EXPECT_EQ(page.find("Set-Cookie"), std::string::npos) << "the token is never a cookie";
  EXPECT_NE(page.find("Content-Security-Policy: "), std::string::npos);
}

TEST(DevBridge, EventsReachTheStreamAndStopEndsIt) {
  Bridge b;
  ASSERT_NE(b.port, 0);
  // The stream request runs on its own thread, because its answer arrives only after the bridge
  // ends the stream.
  auto answer = std::async(std::launch::async, [&] {
    return Exchange(b.port, "GET /__bridge/events HTTP/1.1\r\n" + b.Host() +
                                "X-Norvessa-Bridge-Token: test-token\r\n\r\n");
  });
  // The stream registers when its request has been read; until then an event finds no one.
  for (int i = 0; i < 100; ++i) {
    // The emit repeats every 50 ms because an event sent before the stream has registered reaches
    // no one.
    b.bridge->Emit("open-settings");
    if (answer.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
    // At about 1 s, Stop ends the stream, so the request finishes with the events already sent and
    // the final "0\r\n\r\n" chunk.
    if (i == 20) b.bridge->Stop();
  }
  std::string got = answer.get();
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_NE(got.find(R"(data: {"name": "open-settings"})"), std::string::npos) << got;
  // The closing zero-length chunk shows that Stop ended the stream properly instead of cutting the
  // connection.
  EXPECT_TRUE(got.ends_with("0\r\n\r\n")) << got;
}

TEST(DevBridge, BindsExclusively) {
  Bridge first;
  ASSERT_NE(first.port, 0);
  auto table = std::make_shared<Bindings>();
  // A second bridge on the first one's port must fail to bind instead of sharing the port.
  auto second =
      internal::StartDevBridge("127.0.0.1:" + std::to_string(first.port), table, first.runtime);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message().find("address in use"), std::string::npos)
      << second.error().message();
}

std::vector<std::wstring> ArgvOf(const std::wstring& line) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
  // CommandLineToArgvW returns null on failure. In that case argc is treated as 0 and the list is
  // empty.
  std::vector<std::wstring> out(argv, argv + (argv ? argc : 0));
  LocalFree(argv);
  return out;
}

// Edge reads its arguments back as CommandLineToArgvW does, whatever a user's folder is called.
TEST(EdgeWindow, CommandLineReadsBackAsGiven) {
  // These cover spaces, embedded quotes, trailing backslashes (which must be doubled before a
  // closing quote), a tab, and the empty string (which must still come back as one argument).
  const std::wstring tricky[] = {
      L"C:\\Users\\ana\\AppData\\Local\\Norvessa\\EdgeProfile",
      L"C:\\Users\\Ana Maria\\AppData\\Local\\Norvessa\\EdgeProfile",
      L"C:\\odd \"quoted\" name\\",
      L"D:\\trailing backslashes\\\\",
      L"tab\tand \\\"quote",
      L"",
  };
  for (const auto& arg : tricky) {
    auto back = ArgvOf(L"prog.exe " + internal::QuoteArgument(arg));
    // A size of 2 means the program name plus exactly one argument, so no quoting split or merged
    // anything.
    ASSERT_EQ(back.size(), 2u) << win32::Utf8(arg);
    EXPECT_EQ(back[1], arg);
  }
  // The profile path contains spaces and the URL contains '#' and '='. Each must still come back
  // as a single argument, in the order listed in want.
  auto argv = ArgvOf(internal::EdgeCommandLine(L"C:\\Program Files (x86)\\Edge\\msedge.exe",
                                               L"C:\\Users\\Ana Maria\\Profile",
                                               "http://127.0.0.1:5000/#token=ab12"));
  const std::vector<std::wstring> want = {
      L"C:\\Program Files (x86)\\Edge\\msedge.exe",
      L"--user-data-dir=C:\\Users\\Ana Maria\\Profile",
      L"--no-first-run",
      L"--no-default-browser-check",
      L"--app=http://127.0.0.1:5000/#token=ab12",
      L"--window-size=420,640",
  };
  EXPECT_EQ(argv, want);
}

// Edge's App Paths entry of the user comes before the machine's; one naming no file is passed
// over, quotes around the path are dropped.
TEST(EdgeWindow, FoundThroughAppPaths) {
  const wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  wchar_t temp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  std::wstring other = std::wstring(temp) + L"norvessa-edge-standin-test.exe";
  // A real file at a second path, so a user entry can name a file that exists.
  ASSERT_TRUE(CopyFileW(self, other.c_str(), FALSE));
  auto set = [&](HKEY root, const std::wstring& value) {
    return RegSetKeyValueW(root, kKey, nullptr, REG_SZ, value.c_str(),
                           DWORD((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  };
  auto clear = [&] {
    RegDeleteKeyW(HKEY_CURRENT_USER, kKey);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
  };
  // Clears both roots so that the first lookup sees no entry and finds nothing.
  clear();
  EXPECT_EQ(internal::FindEdge(), L"");
  // The machine entry is written in quotes, and FindEdge returns it without them.
  ASSERT_TRUE(set(HKEY_LOCAL_MACHINE, L"\"" + std::wstring(self) + L"\""));
  EXPECT_EQ(internal::FindEdge(), self);
  // A user entry naming a file that does not exist is passed over, so the machine entry still
  // wins.
  ASSERT_TRUE(set(HKEY_CURRENT_USER, std::wstring(temp) + L"no-such-edge.exe"));
  EXPECT_EQ(internal::FindEdge(), self);
  // Once the user entry names an existing file, it takes precedence over the machine entry.
  ASSERT_TRUE(set(HKEY_CURRENT_USER, other));
  EXPECT_EQ(internal::FindEdge(), other);
  clear();
  DeleteFileW(other.c_str());
}

TEST(OpenableURL, OnlyWebAddressesWithAHost) {
  for (const char* ok : {"https://norvessa.test/privacy", "http://127.0.0.1:8080/x?y=1"})
    EXPECT_TRUE(CheckOpenableURL(ok).has_value()) << ok;
  for (const char* bad : {"ftp://norvessa.test/", "javascript:alert(1)", "https://", "file:///c:/x",
                          "norvessa://app/index.html", "/relative", ""})
    EXPECT_FALSE(CheckOpenableURL(bad).has_value()) << bad;
}

// Work posted before the loop runs waits for it; everything runs on the loop's own thread in the
// order posted; the shutdown hook runs once, and what it posts still runs before Run returns.
TEST(RunLoop, PostedWorkQuitAndShutdown) {
  // The loop is expected to run on this thread, the one that calls Run.
  const auto main_thread = std::this_thread::get_id();
  std::vector<int> order;  // touched on the loop's thread only
  std::atomic<bool> off_thread{false};
  auto note = [&](int n) {
    return [&, n] {
      if (std::this_thread::get_id() != main_thread) off_thread = true;
      order.push_back(n);
    };
  };
  // Posted before Run starts. These must wait for the loop and still run first, as 1 and 2.
  PostToMainLoop(note(1));
  PostToMainLoop(note(2));
  int shutdowns = 0;
  Options options;
  options.dev_bridge = "127.0.0.1:0";
  Bindings bindings;
  auto r = shell::Run(
      options, bindings,
      [&](std::shared_ptr<Runtime> rt) {
        // Posted from the startup hook, after 1 and 2, so they must follow them as 3 to 50.
        for (int i = 3; i <= 50; ++i) PostToMainLoop(note(i));
        rt->Quit();
        rt->Quit();  // twice: still one shutdown
      },
      [&] {
        ++shutdowns;
        // Posted from the shutdown hook. It must still run before Run returns, as the last entry.
        PostToMainLoop(note(100));
      });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(shutdowns, 1);
  EXPECT_FALSE(off_thread.load());
  std::vector<int> want;
  // The expected order is 1 to 50 and then 100.
  for (int i = 1; i <= 50; ++i) want.push_back(i);
  want.push_back(100);
  EXPECT_EQ(order, want);
}

}  // namespace
}  // namespace norvessa::shell
