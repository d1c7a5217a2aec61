// The client against real local servers: request shape, retries, cancellation, status
// handling, redirects, the connection pool, sign-in and sign-out.
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "api/api.h"
#include "server.h"

namespace norvessa::api {
namespace {

using namespace std::chrono_literals;
using testing::RawServer;
using testing::RecordingServer;
using Clock = std::chrono::steady_clock;

// The local servers speak plain http, which only development mode accepts.
constexpr bool kPlainHTTP = true;

// A token store in memory; `fail_save` makes Save fail like an unwritable credential store.
class MemoryStore : public TokenStore {
 public:
  // The fields are public so that tests can set tokens beforehand and inspect them afterwards.
  // `clears` counts Clear calls.
  std::string access, refresh;
  bool fail_save = false;
  int clears = 0;
  Result<> Clear() override {
    ++clears;
    access.clear();
    refresh.clear();
    return {};
  }
  // Returns whatever is held, empty strings included. RestoreNeedsAnAccessToken shows that the
  // client, not the store, treats an empty access token as no session.
  Result<StoredTokens> Load() override { return StoredTokens{access, refresh}; }
  Result<> Save(const std::string& a, const std::string& r) override {
    // Failing before assigning keeps the earlier tokens. A store that started empty stays empty,
    // and LoginSucceedsWhenStoreCannotBeWritten relies on this.
    if (fail_save) return Fail("keychain: save access: locked");
    access = a;
    refresh = r;
    return {};
  }
};

// Builds a client in development mode whose store already holds the tokens, then restores them, so
// requests carry "Bearer <access>". The result of RestoreFromStore is not checked here.
std::shared_ptr<Client> SignedIn(const std::string& url, std::string access = "tok",
                                 std::string refresh = "ref") {
  auto store = std::make_shared<MemoryStore>();
  store->access = std::move(access);
  store->refresh = std::move(refresh);
  auto c = Client::New(url, kPlainHTTP, store);
  c->RestoreFromStore();
  return c;
}

// An empty body sets no content, so the reply has no Content-Type. The 204 and empty-body cases
// use this.
void Reply(httplib::Response& res, int status, const std::string& body,
           const std::string& type = "application/json") {
  res.status = status;
  if (!body.empty()) res.set_content(body, type.c_str());
}

TEST(Client, RequestShape) {
  RecordingServer srv([](const httplib::Request&, httplib::Response& res) {
    // A cookie is set on every answer, so the later check that no request sends Cookie shows that
    // the client keeps none.
    res.set_header("Set-Cookie", "sid=1; Path=/");
    Reply(res, 200, R"({"servers":[]})");
  });
  // Extra trailing slashes on the base URL are dropped: BaseURL equals the plain server URL.
  auto c = SignedIn(srv.URL() + "///");
  EXPECT_EQ(c->BaseURL(), srv.URL());
  // An empty agent gives the client's default agent, which seen[0] shows. The agent set before the
  // third call is sent exactly as given.
  c->SetUserAgent("");
  auto ctx = Context::Background();
  ASSERT_TRUE(c->ListServers(ctx));
  ASSERT_TRUE(c->Disconnect(ctx, "pk"));
  c->SetUserAgent("Norvessa/1.2 (windows)");
  ASSERT_TRUE(c->ListServers(ctx));

  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/v1/servers");
  EXPECT_EQ(seen[0].Get("User-Agent"), "Norvessa/dev (windows)");
  EXPECT_EQ(seen[0].Get("Authorization"), "Bearer tok");
  EXPECT_FALSE(seen[0].Has("Content-Type"));
  // Compressed answers are asked for and decoded transparently.
  EXPECT_NE(seen[0].Get("Accept-Encoding").find("gzip"), std::string::npos);
  // Only the POST has a JSON body and a Content-Type. The GETs send no body and no Content-Type.
  EXPECT_EQ(seen[1].Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].body, R"({"public_key":"pk"})");
  EXPECT_EQ(seen[2].Get("User-Agent"), "Norvessa/1.2 (windows)");
  for (const auto& s : seen) {
    EXPECT_FALSE(s.Has("Cookie")) << "cookies must not be kept";
    EXPECT_FALSE(s.Has("Expect"));
  }
}

TEST(Client, GetRetriesOnceAfterPauseAndReportsSecondFailure) {
  // The first attempt meets a closed connection. The listener then stops after that one accept, so
  // the retry finds the port closed.
  RawServer raw(RawServer::kCloseAtOnce, /*close_listener_after=*/1);
  auto c = SignedIn(raw.URL());
  auto start = Clock::now();
  auto r = c->ListServers(Context::Background());
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  // The first attempt met an empty reply; the second finds the port closed.
  EXPECT_TRUE(r.error().message().starts_with("api: GET /v1/servers: failed to connect"))
      << r.error().message();
  // A single accept proves the retry never reached a server. The time bounds show that it waited
  // the pause first.
  EXPECT_EQ(raw.accepted(), 1);
  EXPECT_GE(took, 240ms);
  EXPECT_LT(took, 2s);
}

TEST(Client, RetryPauseIsAbout250ms) {
  // `times` records each accept. Exactly two accepts mean one retry, and the gap between them is
  // the pause.
  RawServer raw(RawServer::kCloseAtOnce);
  auto c = SignedIn(raw.URL());
  ASSERT_FALSE(c->Me(Context::Background()));
  auto times = raw.times();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[1] - times[0], 245ms);
  EXPECT_LT(times[1] - times[0], 1s);
}

TEST(Client, OnlyGetIsRetriedAndNeverOnStatus) {
  RawServer raw(RawServer::kCloseAtOnce);
  auto c = SignedIn(raw.URL());
  auto ctx = Context::Background();
  std::string method_seen;
  // Each non-GET call fails on its first attempt. Three accepts for three calls show that none was
  // retried.
  EXPECT_FALSE(c->Disconnect(ctx, "pk"));           // POST
  EXPECT_FALSE(c->SetUserPrefs(ctx, UserPrefs{}));  // PUT
  EXPECT_FALSE(c->RevokeSession(ctx, "s1"));        // DELETE
  EXPECT_EQ(raw.accepted(), 3);

  // A 500 or a 503 with a JSON error body is an answer, not a transport failure. It is sent once,
  // and its error and message fields become the APIError's Code and Message.
  for (int status : {500, 503}) {
    RecordingServer srv([status](const httplib::Request&, httplib::Response& res) {
      Reply(res, status, R"({"error":"unavailable","message":"try later"})");
    });
    auto r = SignedIn(srv.URL())->Me(ctx);
    ASSERT_FALSE(r);
    const APIError* e = r.error().as<APIError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, status);
    EXPECT_EQ(e->Code, "unavailable");
    EXPECT_EQ(e->Message, "try later");
    EXPECT_EQ(r.error().message(), "api " + std::to_string(status) + " unavailable: try later");
    EXPECT_EQ(srv.seen().size(), 1u);
  }
}

// A request on a kept connection that the server reads and then hangs up on: the HTTP
// library would send it again on a fresh connection by itself. Only the client's own rule
// may send a request again, so a POST, PUT or DELETE reaches the server once and a GET twice.
TEST(Client, DeadKeptConnectionSendsNoMoreThanAllowed) {
  // Turns a result into its error text, or an empty string on success, so a success shows up as a
  // mismatch.
  auto error_of = [](const auto& r) { return r ? std::string() : r.error().message(); };
  struct Case {
    const char* method;
    std::function<std::string(Client&, const Context&)> call;  // the error text
    const char* path;
    size_t sends;
  } cases[] = {
      {"POST",
       [&](Client& c, const Context& ctx) { return error_of(c.AddAllowlistDomain(ctx, "a.test")); },
       "/v1/account/dns-allowlist", 1},
      {"PUT",
       [&](Client& c, const Context& ctx) {
         return error_of(c.SetDeviceDNSFilter(ctx, "d1", true));
       },
       "/v1/account/devices/d1/dns-filter", 1},
      {"DELETE",
       [&](Client& c, const Context& ctx) { return error_of(c.RevokeSession(ctx, "s1")); },
       "/v1/account/sessions/s1", 1},
      {"GET", [&](Client& c, const Context& ctx) { return error_of(c.ListServers(ctx)); },
       "/v1/servers", 2},
  };
  // For each method, WhatIsMyIP first succeeds and leaves a kept connection. The call under test
  // then runs on that connection and must fail with "empty reply from server". The server should
  // record 1 + sends requests.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    testing::AnswerOnceServer srv;
    auto c = SignedIn(srv.URL());
    auto ctx = Context::Background();
    ASSERT_TRUE(c->WhatIsMyIP(ctx));  // leaves its connection in the pool
    EXPECT_EQ(tc.call(*c, ctx),
              fmt::format("api: {} {}: empty reply from server", tc.method, tc.path));
    auto requests = srv.requests();
    EXPECT_EQ(requests.size(), 1 + tc.sends);
    // Index 0 is WhatIsMyIP's own request. Every later one must be the method and path under test,
    // so the GET's two sends are both its own.
    for (size_t i = 1; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i], fmt::format("{} {} HTTP/1.1", tc.method, tc.path));
    }
  }
}

// A base URL that does not parse gives a request that cannot be built: its error comes back
// as it is, not as a transport failure, and a GET is not tried again.
TEST(Client, MalformedOriginIsReturnedUnchangedWithoutRetry) {
  // The cases are an unclosed IPv6 bracket, a space in the host, and an origin without a scheme.
  // Each gives "parse \"<origin><path>\": invalid URL" for both the GET and the POST.
  for (std::string origin : {"http://[::1", "http://host.test bad", "127.0.0.1:8080"}) {
    SCOPED_TRACE(origin);
    auto c = SignedIn(origin);
    auto start = Clock::now();
    auto r = c->ListServers(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "parse \"" + origin + "/v1/servers\": invalid URL");
    // Finishing under 200 ms rules out the roughly 250 ms retry pause, so there was no second
    // attempt.
    EXPECT_LT(Clock::now() - start, 200ms) << "no pause, no second attempt";
    auto post = c->Disconnect(Context::Background(), "pk");
    ASSERT_FALSE(post);
    EXPECT_EQ(post.error().message(), "parse \"" + origin + "/v1/disconnect\": invalid URL");
  }
}

// The cancel comes 50 ms after the first accept, inside the retry pause. The call must end under
// 240 ms and report the first attempt's error, not Canceled. The 300 ms sleep then leaves room for
// a second accept, which must not happen.
TEST(Client, CancelDuringPauseEndsAtOnceWithFirstError) {
  RawServer raw(RawServer::kCloseAtOnce);
  auto c = SignedIn(raw.URL());
  auto [ctx, cancel] = WithCancel(Context::Background());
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
  EXPECT_FALSE(r.error().is(errors::Canceled())) << "the first attempt's error is reported";
  EXPECT_TRUE(r.error().message().starts_with("api: GET /v1/servers: ")) << r.error().message();
  EXPECT_LT(took, 240ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(raw.accepted(), 1);
}

TEST(Client, ContextEndsInFlightRequest) {
  struct Case {
    const char* name;
    bool deadline;
    const Error& want;
  } cases[] = {{"cancel", false, errors::Canceled()},
               {"deadline", true, errors::DeadlineExceeded()}};
  // The request stays unanswered, so only the context ends it: either a cancel 100 ms after the
  // accept or a 150 ms deadline. The error is the context's own, prefixed with the method and
  // path.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawServer raw(RawServer::kHold);
    auto c = SignedIn(raw.URL());
    // Both calls give a context and a cancel function. In the deadline case the cancel function is
    // never called.
    auto [ctx, cancel] =
        tc.deadline ? WithTimeout(Context::Background(), 150ms) : WithCancel(Context::Background());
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
    EXPECT_EQ(r.error().message(), "api: GET /v1/account/me: " + tc.want.message());
    EXPECT_LT(took, 1s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(raw.accepted(), 1) << "a done context gives no second attempt";
  }
}

TEST(Client, NotLoggedInSendsNothing) {
  RecordingServer srv;
  // With no store, the client starts signed out and cannot restore. Each call fails with "api: not
  // logged in" before anything is sent, as the empty `seen` shows.
  auto c = Client::New(srv.URL(), kPlainHTTP, nullptr);
  auto ctx = Context::Background();
  EXPECT_FALSE(c->IsLoggedIn());
  EXPECT_FALSE(c->RestoreFromStore());
  auto me = c->Me(ctx);
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().is(ErrNotLoggedIn()));
  EXPECT_EQ(me.error().message(), "api: not logged in");
  auto post = c->Disconnect(ctx, "pk");
  ASSERT_FALSE(post);
  EXPECT_TRUE(post.error().is(ErrNotLoggedIn()));
  EXPECT_TRUE(srv.seen().empty());
}

TEST(Client, AnswerHandling) {
  // Trailing data after the JSON object is accepted. A 204 leaves the record at its defaults. A
  // non-JSON 502 page gives an empty code and message ("api 502 : "). A 200 with an empty body
  // fails with EOF.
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
      {"wrong type", 200, R"({"id":7})", "application/json",
       "api: decode /v1/account/me: json: member \"id\": cannot decode number as string"},
      {"empty body", 200, "", "", "api: decode /v1/account/me: EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordingServer srv([&](const httplib::Request&, httplib::Response& res) {
      Reply(res, tc.status, tc.body, tc.type);
    });
    auto r = SignedIn(srv.URL())->Me(Context::Background());
    if (tc.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->ID, tc.status == 204 ? "" : "u1");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.want_error);
      // Any status of 400 or above attaches an APIError, even when the body is not JSON.
      if (tc.status >= 400) {
        EXPECT_NE(r.error().as<APIError>(), nullptr);
      }
    }
  }
}

TEST(Client, AnswerBodyIsCapped) {
  // The wrapper adds 14 bytes, 12 before the spaces and 2 after, so the body is kMaxBodyBytes + 14
  // bytes and over the limit named in the error.
  std::string big = R"({"servers":[)" + std::string(kMaxBodyBytes, ' ') + "]}";
  RecordingServer srv([&](const httplib::Request& req, httplib::Response& res) {
    Reply(res, req.path == "/v1/account/me" ? 500 : 200, big);
  });
  auto c = SignedIn(srv.URL());
  auto r = c->ListServers(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "api: decode /v1/servers: answer body exceeds 4194304 bytes");
  // A huge error page still gives the status.
  auto me = c->Me(Context::Background());
  ASSERT_FALSE(me);
  ASSERT_NE(me.error().as<APIError>(), nullptr);
  EXPECT_EQ(me.error().as<APIError>()->Status, 500);
}

TEST(Client, RedirectsCarryAuthorizationOnlyToTheSameOrigin) {
  RecordingServer other([](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, R"({"id":"u1"})");
  });  // the same hosts on another port
  // Only the same host in any letter case, on the same port, keeps Authorization. A subdomain, a
  // sibling, the parent name, or the same host on another port all drop it.
  struct Case {
    const char* host;
    bool other_port;
    bool keeps_auth;
  } cases[] = {{"a.localhost", false, true},    {"A.LOCALHOST", false, true},
               {"x.a.localhost", false, false}, {"b.localhost", false, false},
               {"localhost", false, false},     {"a.localhost", true, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.host) + (tc.other_port ? " (other port)" : ""));
    // `port` is captured by reference and set after construction. The handler runs only when a
    // request arrives, by which time the port is known.
    int port = 0;
    RecordingServer srv([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/v1/account/me") {
        int to = tc.other_port ? other.port() : port;
        res.set_redirect("http://" + std::string(tc.host) + ":" + std::to_string(to) + "/moved",
                         302);
      } else {
        Reply(res, 200, R"({"id":"u1"})");
      }
    });
    port = srv.port();
    auto before = other.seen().size();
    auto r = SignedIn(srv.URL("a.localhost"))->Me(Context::Background());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ID, "u1");
    auto seen = srv.seen();
    // When the redirect leaves for the other port, srv sees only the first request. The followed
    // request is taken from `other` at the index counted before this case.
    if (tc.other_port) {
      ASSERT_EQ(seen.size(), 1u);
      seen.push_back(other.seen().at(before));
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].Has("Authorization"), tc.keeps_auth);
    EXPECT_EQ(seen[1].target, "/moved");
  }
}

// A 307 or 308 keeps the method and the body; a body with the password or the refresh token
// follows only within the origin, while other bodies (here a public key) go on without the
// Authorization header.
TEST(Client, CredentialsInABodyStayWithTheirOrigin) {
  RecordingServer other([](const httplib::Request&, httplib::Response& res) {
    // The other origin answers with tokens, so a login that reached it would sign the client in
    // with them.
    Reply(res, 200, R"({"access_token":"stolen","refresh_token":"stolen"})");
  });
  std::string elsewhere = "http://localhost:" + std::to_string(other.port());
  RecordingServer srv([&](const httplib::Request& req, httplib::Response& res) {
    // A login whose body holds "here" is redirected 307 within the origin. Any other login body
    // goes to the other origin.
    if (req.path == "/v1/auth/login" && req.body.find("\"here\"") != std::string::npos)
      return res.set_redirect("/moved/login", 307);
    if (req.path == "/v1/auth/login") return res.set_redirect(elsewhere + "/v1/auth/login", 307);
    if (req.path == "/v1/auth/logout") return res.set_redirect(elsewhere + "/v1/auth/logout", 308);
    if (req.path == "/v1/disconnect") return res.set_redirect(elsewhere + "/v1/disconnect", 307);
    Reply(res, 200, R"({"access_token":"a","refresh_token":"r"})");
  });
  auto store = std::make_shared<MemoryStore>();
  auto c = Client::New(srv.URL(), kPlainHTTP, store);
  auto ctx = Context::Background();

  // The body holds the password, so the cross-origin 307 is refused. The error names the target
  // URL, and no session starts.
  auto away = c->Login(ctx, "u@x.test", "secret-pw");
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().message(),
            "api: POST /v1/auth/login: refused to send credentials to another origin: \"" +
                elsewhere + "/v1/auth/login\"");
  EXPECT_FALSE(c->IsLoggedIn());

  // Within the origin, the 307 resends the same method and body to /moved/login.
  ASSERT_TRUE(c->Login(ctx, "u@x.test", "here"));
  EXPECT_EQ(srv.seen().back().target, "/moved/login");
  EXPECT_EQ(srv.seen().back().body, R"({"email":"u@x.test","password":"here"})");
  // The public-key body follows the 307 across origins without Authorization. Logout's
  // refresh-token body does not, yet the client is still signed out.
  ASSERT_TRUE(c->Disconnect(ctx, "pk"));
  auto out = c->Logout(ctx);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("refused to send credentials"), std::string::npos);
  EXPECT_FALSE(c->IsLoggedIn());

  // The other origin received the disconnect only, with neither the password nor the refresh
  // token.
  auto seen = other.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/disconnect");
  EXPECT_EQ(seen[0].body, R"({"public_key":"pk"})");
  EXPECT_FALSE(seen[0].Has("Authorization"));
}

// Outside development mode only an https origin is used: nothing goes out in the clear, also
// not the sign-in.
TEST(Client, PlainOriginRefusedOutsideDevelopmentMode) {
  RecordingServer srv;
  auto store = std::make_shared<MemoryStore>();
  store->access = "tok";
  store->refresh = "ref";
  // With development mode off and an http origin, every call, Login included, is refused before
  // sending. The restored session survives the refused calls. Logout fails but still signs out,
  // and the server sees nothing.
  auto c = Client::New(srv.URL(), /*devMode=*/false, store);
  ASSERT_TRUE(c->RestoreFromStore());
  auto ctx = Context::Background();
  const std::string refused =
      "api: refused origin \"" + srv.URL() + "\": only https is used outside development mode";
  auto me = c->Me(ctx);
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().message(), refused);
  auto login = c->Login(ctx, "u@x.test", "pw");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message(), refused);
  EXPECT_TRUE(c->IsLoggedIn());
  EXPECT_FALSE(c->Logout(ctx));
  EXPECT_FALSE(c->IsLoggedIn());
  EXPECT_TRUE(srv.seen().empty());
}

TEST(Client, RedirectLimitAndMethods) {
  RecordingServer srv([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/hop/")) {
      int n = std::stoi(req.path.substr(5));
      if (n > 0) return res.set_redirect("/hop/" + std::to_string(n - 1), 302);
      return Reply(res, 200, "{}");
    }
    if (req.path == "/v1/disconnect") return res.set_redirect("/hop/0", 307);
    if (req.path == "/v1/connect/finalize-pqc") return res.set_redirect("/hop/0", 303);
    Reply(res, 200, "{}");
  });
  // A base URL of /hop/N makes Me request "/hop/N/v1/account/me". stoi reads N and the server
  // redirects N times, down to /hop/0. So 10 redirects succeed, and 11 stop with this error.
  auto ok = SignedIn(srv.URL() + "/hop/10")->Me(Context::Background());
  EXPECT_TRUE(ok) << ok.error().message();
  auto over = SignedIn(srv.URL() + "/hop/11")->Me(Context::Background());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "api: GET /v1/account/me: stopped after 10 redirects");

  auto c = SignedIn(srv.URL());
  auto before = srv.seen().size();
  // The four new requests are the POST, its 307 repeat, the finalize POST, and the GET that its
  // 303 turns into. That gives indices before+1 and before+3 for the two followed requests.
  ASSERT_TRUE(c->Disconnect(Context::Background(), "pk"));
  ASSERT_TRUE(c->FinalizePQC(Context::Background(), "d", "s", "ct"));
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), before + 4);
  EXPECT_EQ(seen[before + 1].method, "POST");  // 307 keeps the method and body
  EXPECT_EQ(seen[before + 1].body, R"({"public_key":"pk"})");
  EXPECT_EQ(seen[before + 3].method, "GET");  // 303 turns into a GET without body
  EXPECT_TRUE(seen[before + 3].body.empty());
  EXPECT_FALSE(seen[before + 3].Has("Content-Type"));
}

// The same client port means a reused connection. CloseIdleConnections forces calls 3 and 4 onto a
// new one, which they then share.
TEST(Client, ConnectionsArePooledUntilClosed) {
  RecordingServer srv([](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, R"({"ip":"127.0.0.1"})");
  });
  auto c = SignedIn(srv.URL());
  auto ctx = Context::Background();
  ASSERT_TRUE(c->WhatIsMyIP(ctx));
  ASSERT_TRUE(c->WhatIsMyIP(ctx));
  c->CloseIdleConnections();
  ASSERT_TRUE(c->WhatIsMyIP(ctx));
  ASSERT_TRUE(c->WhatIsMyIP(ctx));
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_NE(seen[1].remote_port, seen[2].remote_port);
  EXPECT_EQ(seen[2].remote_port, seen[3].remote_port);
}

TEST(Client, ConcurrentCallsShareOneClient) {
  RecordingServer srv([](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, R"({"used_bytes":5})");
  });
  auto c = SignedIn(srv.URL());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Six threads make ten calls each, and each thread closes idle connections midway. All 60 calls
  // must still succeed.
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        if (auto r = c->BandwidthToday(Context::Background()); r && r->UsedBytes == 5) ++ok;
        if (j == 5) c->CloseIdleConnections();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 60);
}

// ---- sign-in and sign-out ----

TEST(Client, LoginStoresTokensAndFailedLoginKeepsSession) {
  // "right" gives tokens with a null expiry, "empty-expiry" gives tokens with an empty expiry
  // string, and any other password gets a 401.
  RecordingServer srv([](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/v1/auth/login") {
      Reply(res, 200, R"({"id":"u1"})");
    } else if (req.body.find("\"password\":\"right\"") != std::string::npos) {
      Reply(res, 200, R"({"access_token":"a2","refresh_token":"r2","expires_at":null})");
    } else if (req.body.find("\"password\":\"empty-expiry\"") != std::string::npos) {
      Reply(res, 200, R"({"access_token":"a3","refresh_token":"r3","expires_at":""})");
    } else {
      Reply(res, 401, R"({"error":"invalid_credentials","message":"wrong e-mail or password"})");
    }
  });
  auto store = std::make_shared<MemoryStore>();
  auto c = Client::New(srv.URL(), kPlainHTTP, store);
  auto ctx = Context::Background();

  auto bad = c->Login(ctx, "u@x.test", "wrong");
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().as<APIError>(), nullptr);
  EXPECT_EQ(bad.error().as<APIError>()->Code, "invalid_credentials");
  EXPECT_FALSE(c->IsLoggedIn());

  ASSERT_TRUE(c->Login(ctx, "u@x.test", "right"));
  EXPECT_TRUE(c->IsLoggedIn());
  EXPECT_EQ(store->access, "a2");
  EXPECT_EQ(store->refresh, "r2");
  auto seen = srv.seen();
  EXPECT_EQ(seen.back().body, R"({"email":"u@x.test","password":"right"})");
  // The login request carries no Authorization header.
  EXPECT_FALSE(seen.back().Has("Authorization"));

  // Neither a 401 nor an answer whose expiry is an empty string replaces the session: the a2
  // tokens stay in the client and in the store.
  for (const char* pw : {"wrong", "empty-expiry"}) {
    SCOPED_TRACE(pw);
    EXPECT_FALSE(c->Login(ctx, "u@x.test", pw));
    EXPECT_TRUE(c->IsLoggedIn());
    EXPECT_EQ(store->access, "a2");
  }
  ASSERT_TRUE(c->Me(ctx));
  EXPECT_EQ(srv.seen().back().Get("Authorization"), "Bearer a2");
}

// A store that cannot be written does not fail the login; the session lives only in memory. A new
// client on the same store finds no tokens and stays signed out.
TEST(Client, LoginSucceedsWhenStoreCannotBeWritten) {
  RecordingServer srv([](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, R"({"access_token":"a","refresh_token":"r"})");
  });
  auto store = std::make_shared<MemoryStore>();
  store->fail_save = true;
  auto c = Client::New(srv.URL(), kPlainHTTP, store);
  ASSERT_TRUE(c->Login(Context::Background(), "u@x.test", "pw"));
  EXPECT_TRUE(c->IsLoggedIn());
  // After a restart the user is signed out.
  EXPECT_FALSE(Client::New(srv.URL(), kPlainHTTP, store)->RestoreFromStore());
}

TEST(Client, RestoreNeedsAnAccessToken) {
  struct Case {
    const char* access;
    const char* refresh;
    bool restored;
  } cases[] = {{"a", "", true}, {"", "r", false}, {"a", "r", true}, {"", "", false}};
  for (const auto& tc : cases) {
    auto store = std::make_shared<MemoryStore>();
    store->access = tc.access;
    store->refresh = tc.refresh;
    // Port 1 is never contacted, because restoring is local.
    auto c = Client::New("http://127.0.0.1:1", kPlainHTTP, store);
    EXPECT_EQ(c->RestoreFromStore(), tc.restored) << tc.access << "/" << tc.refresh;
    EXPECT_EQ(c->IsLoggedIn(), tc.restored);
  }
}

TEST(Client, LogoutClearsFirstWhateverTheService) {
  // With a refresh token: it is posted unauthenticated.
  RecordingServer srv([](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  // With a refresh token, logout posts {"refresh_token":"ref"} without Authorization. Without one,
  // nothing is sent. Offline, the store is cleared exactly once and the transport error is
  // returned.
  auto c = SignedIn(srv.URL(), "tok", "ref");
  ASSERT_TRUE(c->Logout(Context::Background()));
  EXPECT_FALSE(c->IsLoggedIn());
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/auth/logout");
  EXPECT_EQ(seen[0].body, R"({"refresh_token":"ref"})");
  EXPECT_FALSE(seen[0].Has("Authorization"));

  // Without a refresh token: nothing is sent.
  auto c2 = SignedIn(srv.URL(), "tok", "");
  ASSERT_TRUE(c2->Logout(Context::Background()));
  EXPECT_FALSE(c2->IsLoggedIn());
  EXPECT_EQ(srv.seen().size(), 1u);

  // Offline: signed out locally, store cleared, the transport failure returned.
  auto store = std::make_shared<MemoryStore>();
  store->access = "tok";
  store->refresh = "ref";
  auto offline =
      Client::New("http://127.0.0.1:" + std::to_string(testutil::FreePort()), kPlainHTTP, store);
  ASSERT_TRUE(offline->RestoreFromStore());
  auto r = offline->Logout(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("api: POST /v1/auth/logout: "))
      << r.error().message();
  EXPECT_FALSE(offline->IsLoggedIn());
  EXPECT_EQ(store->clears, 1);
  EXPECT_TRUE(store->access.empty());
}

TEST(Client, LogoutDuringRetryPauseMakesSecondAttemptNotLoggedIn) {
  // Me's first attempt fails. During its pause the other thread signs out, which sends nothing
  // because there is no refresh token. The second attempt then fails with ErrNotLoggedIn without
  // connecting, so there is one accept.
  RawServer raw(RawServer::kCloseAtOnce);
  auto c = SignedIn(raw.URL(), "tok", "");
  std::thread t([&] {
    testutil::WaitFor([&] { return raw.accepted() == 1; }, 5s);
    (void)c->Logout(Context::Background());
  });
  auto r = c->Me(Context::Background());
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNotLoggedIn())) << r.error().message();
  EXPECT_EQ(raw.accepted(), 1);
}

}  // namespace
}  // namespace norvessa::api
