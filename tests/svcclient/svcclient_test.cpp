/*
 * These tests drive the tunnel-service client over a Unix socket. They run against the fixture's
 * TunnelService, steered by start flags and SetFault, and against CannedService, which replays raw
 * frame bodies and records what it read. They check the defaults, a full ping, status, connect and
 * disconnect round trip, and dial failures that are never retried. They also check that a busy
 * service is retried until the caller's deadline, the dial limit or a cancel, that silent services
 * time out, and how faults, refusals and odd protocol answers are reported. The kOps table lets
 * the dial-failure cases run every operation through one signature.
 */
#include "svcclient/svcclient.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <thread>

#include "core/encoding.h"
#include "fixture.h"

namespace norvessa::svcclient {
namespace {

using namespace std::chrono_literals;
using svctest::TunnelService;
using Clock = std::chrono::steady_clock;

template <class T>
Result<> Drop(const Result<T>& r) {
  // Only the error is kept; the value is dropped so that every operation fits Op::run.
  if (!r) return Fail(r.error());
  return {};
}

// Every operation through one signature, for tests that hold for all of them.
struct Op {
  const char* kind;
  std::function<Result<>(const Client&, const Context&)> run;
};
// IsServiceReachable is listed apart from Ping, so the dial-failure checks also cover its own
// error path.
const Op kOps[] = {
    {"ping", [](const Client& c, const Context& x) { return c.IsServiceReachable(x); }},
    {"ping", [](const Client& c, const Context& x) { return Drop(c.Ping(x)); }},
    {"status", [](const Client& c, const Context& x) { return Drop(c.Status(x)); }},
    {"connect",
     [](const Client& c, const Context& x) { return Drop(c.Connect(x, svctest::GoodRequest())); }},
    {"disconnect", [](const Client& c, const Context& x) { return Drop(c.Disconnect(x, {})); }},
};

TEST(Client, Defaults) {
  Client c = New();
  EXPECT_EQ(c.PipeName, "/run/norvessa/tunnel.sock");
  EXPECT_EQ(c.DialTimeout, 3s);
  EXPECT_EQ(c.CallTimeout, 30s);
}

TEST(Client, TalksToTheService) {
  // The fixture is started with a version string, which Ping must report back unchanged.
  TunnelService svc({"--version", "9.8.7"});
  Client c(svc.socket());
  auto ctx = Context::Background();

  auto ping = c.Ping(ctx);
  ASSERT_TRUE(ping) << ping.error().message();
  EXPECT_EQ(ping->ServiceVersion, "9.8.7");
  EXPECT_GE(ping->UptimeSeconds, 0);
  EXPECT_TRUE(c.IsServiceReachable(ctx));

  auto st = c.Status(ctx);
  ASSERT_TRUE(st);
  // A disconnected status marshals to the connected flag alone, which shows the other fields are
  // left out when empty.
  EXPECT_EQ(json::Marshal(*st), R"({"connected":false})");

  auto req = svctest::GoodRequest();
  auto conn = c.Connect(ctx, req);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn->TunnelName, "Norvessa");
  EXPECT_TRUE(conn->KillSwitchOn);

  auto up = c.Status(ctx);
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->Connected);
  EXPECT_EQ(up->AssignedIP, "10.64.0.9");
  EXPECT_EQ(up->Endpoint, "127.0.0.1:51820");
  EXPECT_TRUE(up->KillSwitchOn);
  EXPECT_GT(up->LastHandshake, 0);
  // The short sleep lets the fixture's traffic counters move, so the second status must show
  // larger byte counts.
  std::this_thread::sleep_for(20ms);
  auto later = c.Status(ctx);
  ASSERT_TRUE(later);
  EXPECT_GT(later->BytesRx, up->BytesRx);
  EXPECT_GT(later->BytesTx, up->BytesTx);

  // What the service received is what was sent, keys included.
  auto last = svc.Admin({{"cmd", "last_connect"}});
  // The fixture's admin channel reports the connect request it accepted, compared against the JSON
  // form of what was sent.
  EXPECT_EQ(last["accepted"], json::ToValue(req));

  ASSERT_TRUE(c.Disconnect(ctx, {}));
  auto down = c.Status(ctx);
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->Connected);
}

TEST(Client, MissingOrDeadSocketFailsAtOnce) {
  testutil::TempDir dir;
  const std::string dead = dir.file("dead.sock");
  {
    // A socket file nobody listens on any more.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address was zero-filled, so copying at most sun_path minus one byte always leaves the
    // path terminated.
    dead.copy(a.sun_path, sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  struct Case {
    std::string path;
    int err;
    const char* text;
  } cases[] = {
      {dir.file("missing.sock"), ENOENT, "no such file or directory"},
      {dead, ECONNREFUSED, "connection refused"},
  };
  for (const auto& c : cases) {
    for (const auto& op : kOps) {
      const auto start = Clock::now();
      // Default limits (a 3 s dial) apply, so failing in under 1 s shows that neither error is
      // retried.
      auto res = op.run(Client(c.path), Context::Background());
      ASSERT_FALSE(res);
      EXPECT_LT(Clock::now() - start, 1s) << "no retry for " << c.text;
      EXPECT_EQ(res.error().message(),
                "svcclient: dial " + c.path + ": open " + c.path + ": " + c.text);
      // The errno survives in the error chain next to the English text.
      auto* sys = res.error().as<SysErrno>();
      ASSERT_NE(sys, nullptr);
      EXPECT_EQ(sys->code, c.err);
    }
  }
}

// The service's refusal of a user outside its group, as the page recognises it: the same words
// whatever the system's language (German here, where the C library has its texts), the errno
// kept. The dial runs in a child that takes the language and, under root (which passes every
// permission check), becomes nobody.
TEST(Client, ForbiddenSocketFailsAtOnceInEveryLanguage) {
  TunnelService svc;
  // Mode 0 grants nothing even to the owner, so a non-root child is refused as well; only root has
  // to drop to nobody.
  ASSERT_EQ(::chmod(svc.socket().c_str(), 0), 0);
  const auto run = std::filesystem::path(svc.socket()).parent_path();
  // The parent folders are opened to everyone, so nobody can reach the socket and the refusal
  // comes from the socket's own mode.
  for (const auto& d : {run, run.parent_path()}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  // The child sends its result as text back through this pipe, since a failed check inside a
  // forked child would not reach the parent's test.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(1);
    ::setenv("LANGUAGE", "de", 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    // Taking the locale from the environment puts the C library's messages in German, yet the
    // expected text below stays English.
    std::setlocale(LC_ALL, "");
    auto res = Client(svc.socket()).Status(Context::Background());
    const auto* sys = res ? nullptr : res.error().as<SysErrno>();
    std::string got = res ? "no error" : res.error().message();
    // The result is "message / errno" on failure and "no error / 0" on success.
    got += " / " + std::to_string(sys ? sys->code : 0);
    (void)!::write(fds[1], got.data(), got.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // Reads until the child exits and its write end closes.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A non-zero exit means the child failed to drop privileges under root.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not become nobody";
  EXPECT_EQ(got, "svcclient: dial " + svc.socket() + ": open " + svc.socket() +
                     ": permission denied / " + std::to_string(EACCES));
}

TEST(Client, BusyServiceRetriesUntilTheDialEnds) {
  TunnelService svc({"--fault", "busy"});
  const std::string prefix = "svcclient: dial " + svc.socket() + ": ";

  // The caller's deadline, the client's own dial limit, and a cancel by the caller.
  auto [short_ctx, c1] = WithTimeout(Context::Background(), 250ms);
  auto start = Clock::now();
  auto res = Client(svc.socket()).Status(short_ctx);
  ASSERT_FALSE(res);
  EXPECT_GE(Clock::now() - start, 240ms);
  EXPECT_EQ(res.error().message(), prefix + "context deadline exceeded");
  EXPECT_TRUE(res.error().is(errors::DeadlineExceeded()));

  // Here the client's own 200 ms dial limit runs out first, with the same message as a caller
  // deadline.
  res = Client(svc.socket(), 200ms).Status(Context::Background());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), prefix + "context deadline exceeded");

  auto [cancel_ctx, cancel] = WithCancel(Context::Background());
  // The capture is by reference, and join below runs before the lambda's target leaves scope.
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  res = Client(svc.socket()).Status(cancel_ctx);
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), prefix + "context canceled");
  EXPECT_TRUE(res.error().is(errors::Canceled()));

  // Once the service frees up, calls go through again.
  svc.SetFault({{"mode", "none"}});
  EXPECT_TRUE(Client(svc.socket()).IsServiceReachable(Context::Background()));
}

TEST(Client, SilentServiceTimesOutAtTheDeadline) {
  TunnelService svc({"--fault", "hang"});
  // Bounded by CallTimeout, and by the caller's deadline when that comes first.
  auto res = Client(svc.socket(), 3s, 300ms).Status(Context::Background());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "svcclient: recv status: i/o timeout");
  EXPECT_TRUE(res.error().is(errors::IOTimeout()));

  // The default call limit is 30 s, so the 300 ms context is what ends the wait, and it too is
  // reported as an i/o timeout on receive.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto start = Clock::now();
  auto conn = Client(svc.socket()).Connect(ctx, svctest::GoodRequest());
  ASSERT_FALSE(conn);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(conn.error().message(), "svcclient: recv connect: i/o timeout");
}

TEST(Client, ServiceFaults) {
  TunnelService svc;
  Client c(svc.socket());
  auto ctx = Context::Background();

  svc.SetFault({{"mode", "close"}});
  auto res = c.Ping(ctx);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "svcclient: recv ping: EOF");
  // A connection closed before any reply is end of stream, not a decode error.
  EXPECT_TRUE(res.error().is(errors::EndOfStream()));

  svc.SetFault({{"mode", "raw_payload"}});
  auto st = c.Status(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      R"(svcclient: recv status: svcapi: unmarshal: json: member "payload": cannot decode object as base64 string)");

  // An empty answer decodes as a default status, not as a failure.
  svc.SetFault({{"mode", "empty"}});
  st = c.Status(ctx);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(st->Connected);
  EXPECT_EQ(json::Marshal(*st), R"({"connected":false})");

  // A slow answer inside the limit is still an answer.
  svc.SetFault({{"mode", "none"}, {"delay_ms", 150}});
  EXPECT_TRUE(c.Ping(ctx));
}

TEST(Client, RefusalIsAServiceError) {
  TunnelService svc({"--fault", "refuse", "--message", "Tunnel driver failed to start.", "--code",
                     "driver_start", "--kinds", "connect"});
  Client c(svc.socket());
  auto ctx = Context::Background();
  auto res = c.Connect(ctx, svctest::GoodRequest());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Tunnel driver failed to start.");
  const auto* se = res.error().as<ServiceError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code, "driver_start");
  EXPECT_EQ(se->Msg, "Tunnel driver failed to start.");
  EXPECT_TRUE(c.Status(ctx)) << "the fault is limited to connect";

  // No code is given this time, so the ServiceError's code is empty.
  svc.SetFault({{"mode", "refuse"}, {"message", "no"}});
  auto ping = c.Ping(ctx);
  ASSERT_FALSE(ping);
  ASSERT_NE(ping.error().as<ServiceError>(), nullptr);
  EXPECT_EQ(ping.error().as<ServiceError>()->Code, "");
}

// Answers each connection with the next canned body and keeps the request bodies it read.
class CannedService {
 public:
  // The socket is bound at the given path with a backlog of 8. The thread then accepts one
  // connection per canned answer, in order, and stops after the last one.
  CannedService(const std::string& path, std::vector<std::string> answers) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("canned service cannot listen");
    thread_ = std::thread([this, answers = std::move(answers)] {
      for (const auto& answer : answers) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        svctest::RawStream s(c);
        // The request is stored before the answer is written, so once the client has its reply the
        // matching entry exists and the test can read requests without waiting.
        auto body = svcapi::ReadFrameBody(s);
        // A failed read is stored as an empty string, so request i still matches answer i.
        requests.push_back(body ? *body : "");
        (void)svcapi::WriteFrameBody(s, answer);
      }
    });
  }
  ~CannedService() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::vector<std::string> requests;

 private:
  std::string path_;
  int fd_;
  std::thread thread_;
};

TEST(Client, ReadsAnswersAsTheProtocolSays) {
  testutil::TempDir dir;
  // The status records are base64 encoded because a payload travels as a base64 string inside the
  // frame.
  const auto status_b64 = encoding::Base64Encode(std::string(R"({"connected":true,"bytes_rx":5})"));
  const auto bad_b64 = encoding::Base64Encode(std::string(R"({"connected":1})"));
  std::vector<std::string> answers = {
      R"({"v":2,"payload":")" + status_b64 + R"("})",              // other versions are accepted
      R"({"v":1,"error_code":"E_IGNORED"})",                       // a code alone is no failure
      R"({"v":1,"error":"down","payload":")" + bad_b64 + R"("})",  // an error wins
      R"({"v":1,"payload":")" + bad_b64 + R"("})",  // a payload that is not the record
  };
  CannedService canned(dir.file("s.sock"), answers);
  Client c(dir.file("s.sock"));
  auto ctx = Context::Background();

  auto st = c.Status(ctx);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->Connected);
  EXPECT_EQ(st->BytesRx, 5);
  // The second answer has only an error code and no error text, so it is a success with a default
  // status.
  EXPECT_TRUE(c.Status(ctx));
  // The third answer carries both an error and a payload, and the error text wins.
  auto refused = c.Status(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "down");
  // The fourth payload decodes as JSON, but its connected field is a number, so the failure comes
  // from decoding the status record.
  auto bad = c.Status(ctx);
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().message(),
      R"(svcclient: decode status response: svcapi: unmarshal payload: json: member "connected": cannot decode number as bool)");

  // Empty request records still travel as the base64 of "{}".
  ASSERT_EQ(canned.requests.size(), answers.size());
  EXPECT_EQ(canned.requests[0], R"({"v":1,"kind":"status","payload":"e30="})");
}

}  // namespace
}  // namespace norvessa::svcclient
