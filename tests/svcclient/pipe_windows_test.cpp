// The tunnel-service client over a real named pipe, run as a Windows program (under Wine in
// CI). The service side is a named-pipe server in this test, acting as told per case.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/win32.h"
#include "svcapi/svcapi.h"
#include "svcclient/svcclient.h"

namespace norvessa::svcclient {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The process id keeps two test processes running at once on different pipe names, and `what`
// keeps the cases of one process apart.
std::string UniquePipe(const char* what) {
  return "\\\\.\\pipe\\norvessa-test-" + std::to_string(::GetCurrentProcessId()) + "-" + what;
}

// Blocking reads and writes on the server's end of the pipe.
class ServerEnd : public svcapi::Reader, public svcapi::Writer {
 public:
  // The handle is borrowed: PipeServer creates it and closes it after its serving thread has been
  // joined.
  explicit ServerEnd(HANDLE h) : h_(h) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    DWORD got = 0;
    // A failed ReadFile, as when the client has closed its end, comes back as a read of zero bytes
    // and not as an error.
    if (!::ReadFile(h_, buf.data(), DWORD(buf.size()), &got, nullptr)) return size_t(0);
    return size_t(got);
  }
  Result<> Write(std::span<const uint8_t> buf) override {
    DWORD wrote = 0;
    // A short write counts as a failure, so the frame writer never has to resend a remainder.
    if (!::WriteFile(h_, buf.data(), DWORD(buf.size()), &wrote, nullptr) || wrote != buf.size())
      return Fail("write failed");
    return {};
  }

 private:
  HANDLE h_;
};

// kAnswer replies with success (a connected status for "status" requests), kRefuse replies with an
// error text and code, kSilent reads nothing and holds the connection, and kHangUp reads the
// request and closes without replying.
enum class Mode { kAnswer, kRefuse, kSilent, kHangUp };

// One pipe instance (so a second client finds it busy while the first is connected), serving
// connections one after another until destroyed.
class PipeServer {
 public:
  PipeServer(std::string name, Mode mode) : name_(std::move(name)), mode_(mode) {
    pipe_ = ::CreateNamedPipeW(win32::Wide(name_).c_str(), PIPE_ACCESS_DUPLEX,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0,
                               nullptr);
    EXPECT_NE(pipe_, INVALID_HANDLE_VALUE);
    // The thread starts last, once pipe_ is set; release_ and stop_ are set by their member
    // initialisers before this body runs, so Serve can use both.
    thread_ = std::thread([this] { Serve(); });
  }
  ~PipeServer() {
    // stop_ is set before the server is woken, so the check after ConnectNamedPipe sees it and the
    // server never serves its own wake-up client.
    stop_ = true;
    ::SetEvent(release_);
    // Unblock ConnectNamedPipe with a client of our own.
    HANDLE h = ::CreateFileW(win32::Wide(name_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    // If the single instance is still held, the open fails; the loop then ends at its next check
    // of stop_, once the current connection is over.
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    // Join before closing the handles, because Serve is still using pipe_ and release_ until it
    // returns.
    thread_.join();
    ::CloseHandle(pipe_);
    ::CloseHandle(release_);
  }
  const std::string& name() const { return name_; }
  // A silent server holds each connection until this is signalled (or it is destroyed).
  void Release() { ::SetEvent(release_); }

 private:
  // Serves one client at a time: connect, act by mode, disconnect, and repeat until stop_ is set.
  void Serve() {
    while (!stop_) {
      // ERROR_PIPE_CONNECTED means a client opened the pipe before this call, which counts as a
      // connection too.
      if (!::ConnectNamedPipe(pipe_, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) break;
      if (stop_) break;
      ServerEnd end(pipe_);
      svcapi::Envelope env;
      // A silent server reads nothing and leaves the request unread; if the read fails in another
      // mode, there is no client left to answer and the connection is simply dropped.
      if (mode_ != Mode::kSilent && svcapi::ReadFrame(end, env)) {
        svcapi::Response resp;
        resp.ProtoVersion = 1;
        if (mode_ == Mode::kRefuse) {
          resp.Error = "tunnel refused: driver missing";
          resp.ErrorCode = "E_DRIVER";
        } else if (env.Kind == "status") {
          svcapi::StatusResponse st;
          st.Connected = true;
          resp.Payload = *svcapi::EncodePayload(st);
        }
        // FlushFileBuffers waits until the client has read the reply, because DisconnectNamedPipe
        // throws away any data still in the pipe.
        if (mode_ != Mode::kHangUp) (void)svcapi::WriteFrame(end, resp);
        ::FlushFileBuffers(pipe_);
      } else if (mode_ == Mode::kSilent) {
        ::WaitForSingleObject(release_, 30000);
      }
      ::DisconnectNamedPipe(pipe_);
    }
  }

  std::string name_;
  Mode mode_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE release_ =
      ::CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset: one per connection
  // Atomic because the destructor writes it on the test's thread while Serve reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A client that holds the only instance of `name` so that others find the pipe busy.
HANDLE Occupy(const std::string& name) {
  // Retries for about 2 s (200 tries, 10 ms apart), because the open fails while the server still
  // holds an earlier client or has not yet disconnected it.
  for (int i = 0; i < 200; ++i) {
    HANDLE h = ::CreateFileW(win32::Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    ::Sleep(10);
  }
  return INVALID_HANDLE_VALUE;
}

TEST(PipeClient, DefaultPipeName) { EXPECT_EQ(New().PipeName, "\\\\.\\pipe\\Norvessa"); }

TEST(PipeClient, AnswersAndRefusals) {
  PipeServer svc(UniquePipe("answer"), Mode::kAnswer);
  // As the tests use them, the second argument is the dial limit and the third the per-call limit.
  Client c(svc.name(), 2s, 5s);
  auto st = c.Status(Context::Background());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->Connected);
  EXPECT_TRUE(c.IsServiceReachable(Context::Background()));

  PipeServer refusing(UniquePipe("refuse"), Mode::kRefuse);
  auto r = Client(refusing.name(), 2s, 5s).Ping(Context::Background());
  ASSERT_FALSE(r);
  // A refusal keeps the service's own words as its message, with no client prefix, and
  // ServiceError carries the code.
  EXPECT_EQ(r.error().message(), "tunnel refused: driver missing");
  const auto* se = r.error().as<ServiceError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code, "E_DRIVER");
}

TEST(PipeClient, MissingPipeFailsAtOnce) {
  const std::string name = UniquePipe("missing");
  auto start = Clock::now();
  auto r = Client(name).Ping(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, 1s);
  // Only the prefix is compared, because the system text after it depends on the language.
  EXPECT_TRUE(r.error().message().starts_with("svcclient: dial " + name + ": open " + name + ": "))
      << r.error().message();
  const auto* w = r.error().as<win32::WinError>();
  ASSERT_NE(w, nullptr);
  // A missing pipe is not retried: the Windows error code survives in the error chain.
  EXPECT_EQ(w->code, DWORD(ERROR_FILE_NOT_FOUND));
}

TEST(PipeClient, BusyUntilTheDialDeadline) {
  PipeServer svc(UniquePipe("busy"), Mode::kSilent);
  // The holder takes the only instance, so every open by the client finds the pipe busy until its
  // dial limit runs out.
  HANDLE holder = Occupy(svc.name());
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  auto start = Clock::now();
  auto r = Client(svc.name(), 300ms, 5s).Ping(Context::Background());
  auto took = Clock::now() - start;
  ::CloseHandle(holder);
  // Closing the holder is not enough for a silent server, which still waits on the event; Release
  // ends that connection so the next Occupy can get the instance.
  svc.Release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "svcclient: dial " + svc.name() + ": context deadline exceeded");
  EXPECT_TRUE(r.error().is(errors::DeadlineExceeded()));
  // The 10 ms below 300 ms leaves room for timer granularity.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);

  // The caller's earlier deadline wins over the dial time.
  HANDLE again = Occupy(svc.name());
  auto [ctx, release] = WithTimeout(Context::Background(), 200ms);
  start = Clock::now();
  // The dial limit is 3 s here, so a failure well under 1.5 s shows that the 200 ms context cut
  // the dial short.
  r = Client(svc.name(), 3s, 5s).Ping(ctx);
  took = Clock::now() - start;
  ::CloseHandle(again);
  svc.Release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errors::DeadlineExceeded()));
  EXPECT_LT(took, 1500ms);
}

TEST(PipeClient, CancelDuringBusyWait) {
  PipeServer svc(UniquePipe("cancel"), Mode::kSilent);
  HANDLE holder = Occupy(svc.name());
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The jthread joins on scope exit, so the cancel runs (150 ms in) before the test returns.
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  auto start = Clock::now();
  auto r = Client(svc.name(), 3s, 5s).Ping(ctx);
  auto took = Clock::now() - start;
  ::CloseHandle(holder);
  svc.Release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "svcclient: dial " + svc.name() + ": context canceled");
  EXPECT_LT(took, 1500ms);
}

TEST(PipeClient, SilentServerTimesOut) {
  PipeServer svc(UniquePipe("silent"), Mode::kSilent);
  auto start = Clock::now();
  // The silent server accepts the connection, so the dial succeeds and only the 300 ms call limit
  // ends the wait for a reply.
  auto r = Client(svc.name(), 2s, 300ms).Status(Context::Background());
  auto took = Clock::now() - start;
  svc.Release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "svcclient: recv status: i/o timeout");
  EXPECT_TRUE(r.error().is(errors::IOTimeout()));
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
}

TEST(PipeClient, HangUpIsEOF) {
  PipeServer svc(UniquePipe("hangup"), Mode::kHangUp);
  auto r = Client(svc.name(), 2s, 5s).Ping(Context::Background());
  ASSERT_FALSE(r);
  // kHangUp closes after reading the request, so the client gets end of stream where it expected
  // the reply.
  EXPECT_EQ(r.error().message(), "svcclient: recv ping: EOF");
}

}  // namespace
}  // namespace norvessa::svcclient
