// SocketStream over a real non-blocking socketpair, with the peer on another thread.
#include "core/socket_stream.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace norvessa {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ownership = SocketStream::Ownership;

class SocketStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_), 0);
    // Small buffers, so a few hundred KiB already fill them.
    int size = 4096;
    for (int fd : fds_) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  // Sends to `fd` until its buffers are full.
  static void Fill(int fd) {
    std::vector<uint8_t> junk(65536);
    while (::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
  }

  int fds_[2] = {-1, -1};
};

void Ignore(int) {}

// A read waits for what the peer sends later, and a signal arriving meanwhile (an interrupted
// poll, as without SA_RESTART) does not end it.
TEST_F(SocketStreamTest, ReadWaitsForDataSentLater) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = Ignore;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  const pthread_t reader = ::pthread_self();
  std::thread peer([&] {
    std::this_thread::sleep_for(50ms);
    ::pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(50ms);
    (void)!::send(fds_[1], "hello", 5, MSG_NOSIGNAL);
  });
  SocketStream s(fds_[0]);
  s.SetDeadline(Clock::now() + 10s);
  uint8_t buf[16];
  auto n = s.Read(buf);
  peer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello");
}

// Whatever waits (a read with nothing to read, a write with full buffers) ends at the deadline
// with "i/o timeout", or earlier with "context canceled" once the stop descriptor is readable.
TEST_F(SocketStreamTest, WaitEndsAtDeadlineOrOnStop) {
  struct Case {
    const char* name;
    bool write;
    bool stop;
  };
  constexpr Case kCases[] = {
      {"read, deadline", false, false},
      {"write, deadline", true, false},
      {"read, stop", false, true},
      {"write, stop", true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(stop_fd, 0);
    SocketStream s(fds_[0], Ownership::kBorrowed, stop_fd);
    const auto start = Clock::now();
    s.SetDeadline(start + (c.stop ? 10s : 150ms));
    std::thread stopper([&] {
      if (!c.stop) return;
      std::this_thread::sleep_for(50ms);
      uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
    });
    Result<> r;
    if (c.write) {
      Fill(fds_[0]);
      const uint8_t more[1] = {1};
      r = s.Write(more);
    } else {
      uint8_t buf[1];
      auto n = s.Read(buf);
      if (!n) r = Fail(n.error());
    }
    const auto took = Clock::now() - start;
    stopper.join();
    ::close(stop_fd);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.stop ? errors::Canceled() : errors::IOTimeout()))
        << r.error().message();
    EXPECT_GE(took, c.stop ? 50ms : 150ms);
    EXPECT_LT(took, 5s);
  }
}

// A write many times the socket buffers completes while the peer reads slowly, every byte in
// order.
TEST_F(SocketStreamTest, LargeWriteCompletesWhileThePeerReads) {
  std::vector<uint8_t> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 251);
  std::vector<uint8_t> got;
  std::thread peer([&] {
    SocketStream in(fds_[1]);
    in.SetDeadline(Clock::now() + 30s);
    uint8_t buf[3000];
    while (got.size() < data.size()) {
      auto n = in.Read(buf);
      if (!n || *n == 0) return;
      got.insert(got.end(), buf, buf + *n);
    }
  });
  SocketStream out(fds_[0]);
  out.SetDeadline(Clock::now() + 30s);
  auto r = out.Write(data);
  peer.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(got == data) << "the peer got " << got.size() << " of " << data.size() << " bytes";
}

// An owned descriptor closes with its stream; the peer then reads the end of the stream, and
// its write fails with the system's error instead of raising SIGPIPE.
TEST_F(SocketStreamTest, ClosedPeerReadsEndAndWriteFails) {
  { SocketStream gone(std::exchange(fds_[0], -1), Ownership::kOwned); }
  SocketStream s(fds_[1]);
  s.SetDeadline(Clock::now() + 5s);
  uint8_t buf[8];
  auto n = s.Read(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0u);
  const std::vector<uint8_t> data(100000, 1);
  auto w = s.Write(data);
  ASSERT_FALSE(w);
  const SysErrno* code = w.error().as<SysErrno>();
  ASSERT_NE(code, nullptr) << w.error().message();
  EXPECT_EQ(code->code, EPIPE);
}

}  // namespace
}  // namespace norvessa
