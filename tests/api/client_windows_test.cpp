// The client over WinHTTP, as a Windows program, against the Linux-side peers of
// norvessa-api-peer (peer_main.cpp): request shape, retries, cancellation, status handling,
// redirects, the connection pool, and HTTPS with a CA made by the peer. NORVESSA_API_PEER names
// the peer's control server; the peer is reached with plain sockets, not with the code tested.
// winsock2.h before windows.h, windows.h before the others.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/api.h"
#include "api/transport.h"
#include "testutil/testutil.h"

namespace norvessa::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// One HTTP/1.0 exchange with the peer's control server.
json Control(const std::string& method, const std::string& target) {
  const char* peer = std::getenv("NORVESSA_API_PEER");
  if (peer == nullptr) throw std::runtime_error("NORVESSA_API_PEER is not set");
  std::string url = peer;
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(u_short(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::closesocket(s);
    throw std::runtime_error("peer control server unreachable");
  }
  // HTTP/1.0 with Connection: close makes the peer end the stream after its answer, so the reply
  // is read until recv stops, with no need to parse Content-Length.
  std::string req = method + " " + target +
                    " HTTP/1.0\r\nHost: peer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ::send(s, req.data(), int(req.size()), 0);
  std::string answer;
  char buf[4096];
  for (int n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  ::closesocket(s);
  // Headers end at the first blank line, and everything after it is parsed as JSON; a body that is
  // not JSON makes json::parse throw.
  auto body = answer.find("\r\n\r\n");
  if (body == std::string::npos) throw std::runtime_error("bad answer from the peer");
  return json::parse(answer.substr(body + 4));
}

// Winsock must be started before any socket call in Control. The global environment starts it once
// before all tests and cleans up after the last one.
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
  }
  void TearDown() override { ::WSACleanup(); }
};
// Registering at namespace scope runs during static initialisation, before any test; gtest takes
// ownership of the Env. The pointer is kept only so that the call has somewhere to go.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// Fetched from the peer on first use and then cached for the whole process, so the peer's ports
// and CA are read once per run.
json Info() {
  static json info = Control("GET", "/info");
  return info;
}

// Lowercase hex, two digits per byte with the high nibble first: "A{" (0x41, 0x7b) gives "417b".
// This lets any body, type or URL fit in one path segment.
std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A fresh tag for each use, so each test sees only its own requests.
std::string Tag() {
  // The counter keeps tags apart within this run, and the process id keeps them apart between runs
  // that share one peer. The counter is atomic, so concurrent callers never get the same number.
  static std::atomic<int> n{0};
  return "/t" + std::to_string(++n) + "-" + std::to_string(::GetCurrentProcessId());
}

// Each Peer takes its own tag when constructed, so Seen() returns only the requests made under it.
// host and scheme may be changed before URL() is called; scheme is also the key in Info() whose
// port is used.
struct Peer {
  std::string tag = Tag();
  std::string host = "127.0.0.1";
  std::string scheme = "http";

  std::string Origin() const {
    // Info()[scheme] must hold a port number; for example, "http_other" selects the peer's second
    // plain server.
    int port = Info()[scheme].get<int>();
    return scheme + "://" + host + ":" + std::to_string(port);
  }
  std::string URL(const std::string& behaviour) const { return Origin() + tag + behaviour; }
  // The peer filters its log by tag prefix, so requests that arrive through a redirect also count
  // if they land under this tag.
  json Seen() const { return Control("GET", "/seen?prefix=" + tag); }
};

// Builds the peer path that answers with this status, type and body; Reply(204, "", "") gives
// "/reply/204/-/-".
std::string Reply(int status, const std::string& body,
                  const std::string& type = "application/json") {
  // "-" for an empty part: the client drops a base URL's trailing slashes.
  auto part = [](const std::string& s) { return s.empty() ? std::string("-") : Hex(s); };
  // The status is written in decimal and the other parts in hex, so slashes or quotes in a body
  // cannot split the path.
  return "/reply/" + std::to_string(status) + "/" + part(type) + "/" + part(body);
}

// A socket server made on the peer for each use, given a mode. With after=1, as in the retry test,
// the first connection is accepted and then the port closes; with the default, every connection is
// accepted, three in the POST test. id names its log, and port is its listening port.
struct Raw {
  int id = 0;
  int port = 0;
  Raw(const char* mode, int after = 0) {
    auto j = Control("POST", std::string("/raw?mode=") + mode + "&after=" + std::to_string(after));
    id = j["id"];
    port = j["port"];
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Each call asks the peer again, so the count covers connections accepted up to now; the cancel
  // tests poll it.
  int accepted() const { return Control("GET", "/raw?id=" + std::to_string(id))["accepted"]; }
  // The peer's own time for each accepted connection; only differences between entries are
  // compared.
  std::vector<double> times_ms() const {
    return Control("GET", "/raw?id=" + std::to_string(id))["times_ms"];
  }
};

// Starts with fixed tokens, so a restored client sends "Bearer tok" without logging in. Save
// overwrites both values in memory; Clear leaves them as they are.
class MemoryStore : public TokenStore {
 public:
  std::string access = "tok", refresh = "ref";
  Result<> Clear() override { return {}; }
  Result<StoredTokens> Load() override { return StoredTokens{access, refresh}; }
  Result<> Save(const std::string& a, const std::string& r) override {
    access = a;
    refresh = r;
    return {};
  }
};

// devMode true lets plain http origins be used, and RestoreFromStore loads tok and ref, so the
// requests carry Authorization.
std::shared_ptr<Client> SignedIn(const std::string& url) {
  auto c = Client::New(url, /*devMode=*/true, std::make_shared<MemoryStore>());
  c->RestoreFromStore();
  return c;
}

bool Has(const json& seen, const char* header) { return seen["headers"].contains(header); }
std::string Get(const json& seen, const char* header) {
  // A missing header reads as an empty string, the same as an empty value; Has tells the two
  // apart.
  return Has(seen, header) ? seen["headers"][header].get<std::string>() : "";
}

// Asks a fresh WinHTTP session whether it accepts the decompression option; the answer decides
// which Accept-Encoding expectation RequestShape checks.
bool SystemDecompresses() {
  HINTERNET session = ::WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
  DWORD flags = WINHTTP_DECOMPRESSION_FLAG_ALL;
  bool ok = ::WinHttpSetOption(session, WINHTTP_OPTION_DECOMPRESSION, &flags, sizeof flags);
  ::WinHttpCloseHandle(session);
  return ok;
}

// What a connection closed without an answer gives: the peer's reset or an invalid reply.
bool IsClosedWithoutAnswer(const Error& e, const std::string& op, int port) {
  std::string where = "127.0.0.1 port " + std::to_string(port);
  return e.message() == op + "connection to " + where + " closed or reset" ||
         e.message() == op + "invalid or empty reply from " + where;
}

TEST(WinHTTPClient, RequestShape) {
  Peer p;
  // The base URL ends in "///", which must be trimmed, or the target would contain
  // "////v1/servers". This Peer gives the same 200 answer to every path.
  auto c = SignedIn(p.URL(Reply(200, R"({"servers":[]})")) + "///");
  auto ctx = Context::Background();
  ASSERT_TRUE(c->ListServers(ctx));
  ASSERT_TRUE(c->Disconnect(ctx, "pk"));
  c->SetUserAgent("Norvessa/1.2 (windows)");
  ASSERT_TRUE(c->ListServers(ctx));

  auto seen = p.Seen();
  // Three requests, in call order: ListServers, Disconnect, ListServers.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0]["target"].get<std::string>().ends_with("/v1/servers"));
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(Get(seen[0], "User-Agent"), "Norvessa/dev (windows)");
  EXPECT_EQ(Get(seen[0], "Authorization"), "Bearer tok");
  EXPECT_FALSE(Has(seen[0], "Content-Type"));
  // Compressed answers are asked for only where the system decodes them (not in Wine).
  if (SystemDecompresses()) {
    EXPECT_NE(Get(seen[0], "Accept-Encoding").find("gzip"), std::string::npos);
  } else {
    EXPECT_FALSE(Has(seen[0], "Accept-Encoding"));
  }
  EXPECT_EQ(seen[1]["method"], "POST");
  EXPECT_EQ(Get(seen[1], "Content-Type"), "application/json");
  // The body is compact JSON, with no spaces.
  EXPECT_EQ(seen[1]["body"], R"({"public_key":"pk"})");
  // SetUserAgent applies to later requests on the same client.
  EXPECT_EQ(Get(seen[2], "User-Agent"), "Norvessa/1.2 (windows)");
  for (const auto& s : seen) {
    EXPECT_FALSE(Has(s, "Cookie")) << "cookies must not be kept";
    EXPECT_FALSE(Has(s, "Expect"));
  }
}

TEST(WinHTTPClient, GetRetriesOnceAfterPauseAndReportsSecondFailure) {
  // after=1: the first connection is closed without an answer, and then the port stops accepting.
  Raw raw("close", /*after=*/1);
  auto start = Clock::now();
  auto r = SignedIn(raw.URL())->ListServers(Context::Background());
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  // The first attempt met an empty reply; the second finds the port closed.
  EXPECT_EQ(r.error().message(), "api: GET /v1/servers: failed to connect to 127.0.0.1 port " +
                                     std::to_string(raw.port));
  // A single accept shows that the retry never reached a server.
  EXPECT_EQ(raw.accepted(), 1);
  // At least 240 ms shows that the client paused before retrying; under 2 s bounds that pause.
  EXPECT_GE(took, 240ms);
  EXPECT_LT(took, 2s);

  // Here both attempts are accepted, so the peer's timestamps measure the pause directly: at least
  // 245 ms and under 1 s.
  Raw again("close");
  ASSERT_FALSE(SignedIn(again.URL())->Me(Context::Background()));
  auto times = again.times_ms();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[1] - times[0], 245);
  EXPECT_LT(times[1] - times[0], 1000);
}

TEST(WinHTTPClient, OnlyGetIsRetriedAndNeverOnStatus) {
  Raw raw("close");
  auto c = SignedIn(raw.URL());
  auto ctx = Context::Background();
  auto post = c->Disconnect(ctx, "pk");
  ASSERT_FALSE(post);
  EXPECT_TRUE(IsClosedWithoutAnswer(post.error(), "api: POST /v1/disconnect: ", raw.port))
      << post.error().message();
  EXPECT_FALSE(c->SetUserPrefs(ctx, UserPrefs{}));
  EXPECT_FALSE(c->RevokeSession(ctx, "s1"));
  // Three accepts, one for each non-GET call; any retry would raise the count.
  EXPECT_EQ(raw.accepted(), 3);

  // A 5xx is a real answer, so even a GET is sent only once.
  for (int status : {500, 503}) {
    Peer p;
    auto r =
        SignedIn(p.URL(Reply(status, R"({"error":"unavailable","message":"try later"})")))->Me(ctx);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().as<APIError>(), nullptr);
    EXPECT_EQ(r.error().as<APIError>()->Status, status);
    // The error text has the form "api <status> <error>: <message>", built from the JSON body.
    EXPECT_EQ(r.error().message(), "api " + std::to_string(status) + " unavailable: try later");
    EXPECT_EQ(p.Seen().size(), 1u);
  }
}

TEST(WinHTTPClient, CancelDuringPauseEndsAtOnceWithFirstError) {
  Raw raw("close");
  auto c = SignedIn(raw.URL());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels 50 ms after the first connection is seen, which falls inside the pause before a retry.
  std::thread canceller([&, cancel = cancel] {
    testutil::WaitFor([&] { return raw.accepted() == 1; }, 5s);
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = Clock::now();
  auto r = c->ListServers(ctx);
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  // The reported error is the first attempt's, not the context's.
  EXPECT_TRUE(IsClosedWithoutAnswer(r.error(), "api: GET /v1/servers: ", raw.port))
      << r.error().message();
  // Shorter than the pause, so the call returned on cancellation and did not wait the pause out.
  EXPECT_LT(took, 240ms);
  // Waits past the time a retry would have come, then checks that none arrived.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(raw.accepted(), 1);
}

// The request handle is closed from the context's wait: a call blocked in WinHTTP ends at once.
TEST(WinHTTPClient, ContextEndsInFlightRequest) {
  struct Case {
    const char* name;
    bool deadline;
    // Bound to the error the ended context is expected to report.
    const Error& want;
  } cases[] = {{"cancel", false, errors::Canceled()},
               {"deadline", true, errors::DeadlineExceeded()}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // In "hold" mode the peer keeps the connection open without answering, so the call stays
    // blocked until the context ends.
    Raw raw("hold");
    auto c = SignedIn(raw.URL());
    auto [ctx, cancel] =
        tc.deadline ? WithTimeout(Context::Background(), 300ms) : WithCancel(Context::Background());
    std::thread canceller;
    if (!tc.deadline) {
      canceller = std::thread([&, cancel = cancel] {
        testutil::WaitFor([&] { return raw.accepted() == 1; }, 5s);
        std::this_thread::sleep_for(100ms);
        cancel();
      });
    }
    auto start = Clock::now();
    auto r = c->Me(ctx);
    auto took = Clock::now() - start;
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(tc.want)) << r.error().message();
    // The message is the operation prefix followed by the context error's own text.
    EXPECT_EQ(r.error().message(), "api: GET /v1/account/me: " + tc.want.message());
    EXPECT_LT(took, 1s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(raw.accepted(), 1) << "a done context gives no second attempt";
  }
}

TEST(WinHTTPClient, AnswerHandling) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string type;
    std::string want_error;  // empty: success
  } cases[] = {
      {"ok with trailing data", 200, R"({"id":"u1","email":"a@b.test"} trailing)",
       "application/json", ""},
      {"204 leaves the record", 204, "", "", ""},
      {"gateway page", 502, "<html><body>Bad Gateway</body></html>", "text/html", "api 502 : "},
      {"unauthorised", 401, R"({"error":"invalid_token","message":"expired"})", "application/json",
       "api 401 invalid_token: expired"},
      {"empty body", 200, "", "", "api: decode /v1/account/me: EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Peer p;
    // Each case gets a fresh Peer and tag, so answers and logs never mix between cases.
    auto r = SignedIn(p.URL(Reply(tc.status, tc.body, tc.type)))->Me(Context::Background());
    if (tc.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // A 204 has no body, so the record keeps its default empty ID. In the 200 case the first
      // JSON value decodes even though text follows it.
      EXPECT_EQ(r->ID, tc.status == 204 ? "" : "u1");
    } else {
      ASSERT_FALSE(r);
      // The HTML gateway page has no error code or message, so both parts are empty: "api 502 : ".
      EXPECT_EQ(r.error().message(), tc.want_error);
      // Only failing statuses carry an APIError; the empty 200 body is a decode error instead.
      if (tc.status >= 400) {
        EXPECT_NE(r.error().as<APIError>(), nullptr);
      }
    }
  }
}

TEST(WinHTTPClient, AnswerBodyIsCapped) {
  Peer p;
  // "/big/<status>" answers with a body larger than the client accepts.
  auto r = SignedIn(p.URL("/big/200"))->ListServers(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "api: decode /v1/servers: answer body exceeds 4194304 bytes");
  // A huge error page still gives the status.
  auto me = SignedIn(p.URL("/big/500"))->Me(Context::Background());
  ASSERT_FALSE(me);
  ASSERT_NE(me.error().as<APIError>(), nullptr);
  EXPECT_EQ(me.error().as<APIError>()->Status, 500);
}

// Wine resolves no names below localhost, so the hosts here are "localhost" and "127.0.0.1",
// and the other port is the peer's second http server.
TEST(WinHTTPClient, RedirectsCarryAuthorizationOnlyToTheSameOrigin) {
  struct Case {
    const char* host;
    const char* server;
    int status;
    bool keeps_auth;
  } cases[] = {{"localhost", "http", 302, true},
               {"127.0.0.1", "http", 302, false},
               {"localhost", "http", 308, true},
               {"localhost", "http_other", 302, false}};
  // p on localhost sends the redirect; target is the Peer whose tag the redirect points to, on the
  // case's host and server.
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.host) + " " + tc.server);
    Peer target;
    target.host = tc.host;
    target.scheme = tc.server;
    Peer p;
    p.host = "localhost";
    // Built by hand because a server key such as "http_other" is not a URL scheme, so target.URL()
    // cannot be used; "/x" follows the reply path.
    std::string location = "http://" + std::string(tc.host) + ":" +
                           std::to_string(Info()[tc.server].get<int>()) + target.tag +
                           Reply(200, R"({"id":"u1"})") + "/x";
    // "/redirect/<status>/<hex location>" makes the peer answer with that status and Location.
    auto r = SignedIn(p.URL("/redirect/" + std::to_string(tc.status) + "/" + Hex(location)))
                 ->Me(Context::Background());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ID, "u1");
    auto seen = target.Seen();
    ASSERT_EQ(seen.size(), 1u);
    // Authorization survives only when host and port both match the first request: localhost on
    // the "http" server.
    EXPECT_EQ(Has(seen[0], "Authorization"), tc.keeps_auth);
    std::string host = seen[0]["host"];
    // The Host header without its port must name the redirect's host, so the client used the
    // Location as written.
    EXPECT_EQ(host.substr(0, host.find(':')), tc.host);
  }
}

// A 307 or 308 keeps the body; one with the password or the refresh token goes to no other
// origin, and outside development mode a plain http origin is not used at all.
TEST(WinHTTPClient, CredentialsStayWithTheirOrigin) {
  Peer target;  // 127.0.0.1: another origin than localhost
  Peer p;
  p.host = "localhost";
  std::string location = target.URL(Reply(200, R"({"access_token":"a","refresh_token":"r"})"));
  auto c = SignedIn(p.URL("/redirect/307/" + Hex(location)));
  auto login = c->Login(Context::Background(), "u@x.test", "secret-pw");
  ASSERT_FALSE(login);
  // The refusal quotes the Location exactly, and no request is sent to it.
  EXPECT_EQ(login.error().message(),
            "api: POST /v1/auth/login: refused to send credentials to another origin: \"" +
                location + "\"");
  // Logout, which sends the refresh token, meets the same redirect and is refused as well.
  auto logout = c->Logout(Context::Background());
  ASSERT_FALSE(logout);
  EXPECT_NE(logout.error().message().find("refused to send credentials"), std::string::npos)
      << logout.error().message();
  EXPECT_TRUE(target.Seen().empty());

  Peer plain;
  // With devMode false, the http origin is refused before any request, so this message has no
  // method or path prefix.
  auto release =
      Client::New(plain.URL(Reply(200, "{}")), /*devMode=*/false, std::make_shared<MemoryStore>());
  auto r = release->Login(Context::Background(), "u@x.test", "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "api: refused origin \"" + plain.URL(Reply(200, "{}")) +
                                     "\": only https is used outside development mode");
  EXPECT_TRUE(plain.Seen().empty());
}

TEST(WinHTTPClient, RedirectLimitAndMethods) {
  Peer p;
  // /hop/10 succeeds and /hop/11 fails with the limit message, so ten redirects are followed and
  // an eleventh is not.
  auto ok = SignedIn(p.URL("/hop/10"))->Me(Context::Background());
  EXPECT_TRUE(ok) << ok.error().message();
  auto over = SignedIn(p.URL("/hop/11"))->Me(Context::Background());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "api: GET /v1/account/me: stopped after 10 redirects");

  Peer m;
  auto c = SignedIn(m.URL("/methods"));
  ASSERT_TRUE(c->Disconnect(Context::Background(), "pk"));
  ASSERT_TRUE(c->FinalizePQC(Context::Background(), "d", "s", "ct"));
  auto seen = m.Seen();
  // Each call is logged twice, once for the redirecting answer and once for its target, so entries
  // 1 and 3 are the followed requests.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1]["method"], "POST");  // 307 keeps the method and body
  EXPECT_EQ(seen[1]["body"], R"({"public_key":"pk"})");
  EXPECT_EQ(Get(seen[1], "Authorization"), "Bearer tok");
  EXPECT_EQ(seen[3]["method"], "GET");  // 303 turns into a GET without body
  EXPECT_EQ(seen[3]["body"], "");
  EXPECT_FALSE(Has(seen[3], "Content-Type"));
}

bool UnderWine() {
  // Only Wine's ntdll exports wine_get_version, so finding it tells the two platforms apart.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(WinHTTPClient, ConnectionsArePooledUntilClosed) {
  Peer p;
  auto c = SignedIn(p.URL(Reply(200, R"({"ip":"127.0.0.1"})")));
  auto ctx = Context::Background();
  ASSERT_TRUE(c->WhatIsMyIP(ctx));
  ASSERT_TRUE(c->WhatIsMyIP(ctx));
  c->CloseIdleConnections();
  ASSERT_TRUE(c->WhatIsMyIP(ctx));
  ASSERT_TRUE(c->WhatIsMyIP(ctx));
  auto seen = p.Seen();
  ASSERT_EQ(seen.size(), 4u);
  // The same client port means the same TCP connection was reused.
  EXPECT_EQ(seen[0]["remote_port"], seen[1]["remote_port"]);
  EXPECT_EQ(seen[2]["remote_port"], seen[3]["remote_port"]);
  // Windows pools connections per session, which CloseIdleConnections replaces; Wine keeps one
  // pool for the whole process, so there the closed session's connection is used again.
  if (!UnderWine()) {
    EXPECT_NE(seen[1]["remote_port"], seen[2]["remote_port"]);
  }
}

TEST(WinHTTPClient, ConcurrentCallsShareOneClient) {
  Peer p;
  auto c = SignedIn(p.URL(Reply(200, R"({"used_bytes":5})")));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Four threads make eight calls each, 32 in all, and each thread closes idle connections once
  // midway while the others may still be running; every call must still succeed.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 8; ++j) {
        if (auto r = c->BandwidthToday(Context::Background()); r && r->UsedBytes == 5) ++ok;
        if (j == 4) c->CloseIdleConnections();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 32);
}

// Trusts the peer's CA in the current user's root store of this run's own Wine prefix.
bool TrustPeerCA() {
  std::string pem = Info()["ca_pem"];
  DWORD size = 0;
  // The first call, with a null buffer, only reports the DER size; the second call fills the
  // buffer.
  if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr))
    return false;
  std::vector<BYTE> der(size);
  if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                              nullptr))
    return false;
  HCERTSTORE store =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store == nullptr) return false;
  BOOL ok = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  ::CertCloseStore(store, 0);
  return ok;
}

// The system builds its chain engine's root store once, so the CA is trusted before the first
// HTTPS request; the server with a self-signed certificate shows that verification is on.
TEST(WinHTTPClient, HTTPSWithTheTestCA) {
  // A port of 0 means the peer started no https server.
  if (Info()["https"].get<int>() == 0) GTEST_SKIP() << "the peer could not make its certificates";
  // Trusted before this test's first HTTPS request, because the root store is read only once.
  ASSERT_TRUE(TrustPeerCA());
  Peer p;
  p.scheme = "https";
  p.host = "localhost";
  auto c = SignedIn(p.URL(Reply(200, R"({"id":"u1"})")));
  auto r = c->Me(Context::Background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ID, "u1");
  ASSERT_TRUE(c->Me(Context::Background()));
  auto seen = p.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(Get(seen[0], "Authorization"), "Bearer tok");
  // Both requests came from one client port, so the TLS session was kept in the pool.
  EXPECT_EQ(seen[0]["remote_port"], seen[1]["remote_port"]) << "the TLS connection is reused";

  // Nothing that went over TLS is asked for again in the clear, not even on the same host.
  Peer plain;
  plain.host = "localhost";
  // Same host, localhost, but plain http, so only the scheme changes.
  std::string downgrade = plain.URL(Reply(200, R"({"id":"u1"})"));
  auto down = SignedIn(p.URL("/redirect/302/" + Hex(downgrade)))->Me(Context::Background());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(),
            "api: GET /v1/account/me: refused redirect from https to http: \"" + downgrade + "\"");
  EXPECT_TRUE(plain.Seen().empty());

  Peer self;
  self.scheme = "https_self_signed";
  // Built by hand because "https_self_signed" is a server key, not a URL scheme.
  std::string url = "https://localhost:" + std::to_string(Info()["https_self_signed"].get<int>()) +
                    self.tag + Reply(200, R"({"id":"u1"})");
  auto untrusted = SignedIn(url)->Me(Context::Background());
  ASSERT_FALSE(untrusted) << "a certificate from an unknown issuer was accepted";
  // Windows reports ERROR_WINHTTP_SECURE_FAILURE (12175), Wine a channel error (12157).
  EXPECT_TRUE(untrusted.error().message().starts_with(
      "api: GET /v1/account/me: TLS connection to localhost port " +
      std::to_string(Info()["https_self_signed"].get<int>()) + " failed (error "))
      << untrusted.error().message();
  // The handshake failed before any request was made, so the peer logged nothing under this tag.
  EXPECT_TRUE(self.Seen().empty());
}

}  // namespace
}  // namespace norvessa::api
