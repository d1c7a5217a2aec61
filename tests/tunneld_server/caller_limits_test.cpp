// The tunnel service's socket against callers that hold connections without speaking: the real
// norvessa-tunneld in a network namespace of its own (made by `unshare --net`, gone with it),
// its socket given to the group "nogroup", callers forked from the test as other users of
// that group. The service has only the capabilities of its systemd unit. Needs root; skips with
// one line elsewhere (fails when skipped under CI).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "svcclient/svcclient.h"
#include "testutil/testutil.h"
#include "world.h"

namespace norvessa {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr gid_t kGroup = 65534;  // nogroup
constexpr uid_t kHolder = 65534, kOther = 65533;
constexpr int kPerCaller = 8;  // the service's default limit per caller uid

const std::string kBinary = std::string(NORVESSA_BINARY_DIR) + "/bin/norvessa-tunneld";

#define REQUIRE_ROOT()                                                                             \
  do {                                                                                             \
    std::string why = ::geteuid() != 0 ? "not root" : !::getgrgid(kGroup) ? "no group 65534" : ""; \
    if (!why.empty()) {                                                                            \
      if (std::getenv("CI")) FAIL() << "caller limit tests cannot run: " << why;                   \
      GTEST_SKIP() << "caller limit tests skipped: " << why;                                       \
    }                                                                                              \
  } while (0)

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

// Runs `fn` in a child that has become `uid` in the group; returns its exit status.
template <class F>
pid_t AsUser(uid_t uid, F&& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kGroup) != 0 || ::setuid(uid) != 0) ::_exit(120);
    ::_exit(fn());
  }
  return pid;
}

int ExitCode(pid_t pid) {
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

class CallerLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    ::chmod(dir_.path().c_str(), 0755);
    socket_ = dir_.file("tunnel.sock");
  }

  void Start(const std::vector<std::string>& extra = {}) {
    // With the unit's capabilities only, which must include giving the socket to the group.
    std::vector<std::string> argv = {"unshare", "--net", "--"};
    auto privileges = netns::ServicePrivileges();
    ASSERT_FALSE(privileges.empty());
    argv.insert(argv.end(), privileges.begin(), privileges.end());
    argv.insert(argv.end(),
                {kBinary, "--socket", socket_, "--interface", "nvl" + std::to_string(::getpid()),
                 "--group", ::getgrgid(kGroup)->gr_name, "--dns", "none"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    service_ = std::make_unique<testutil::Process>(argv);
    ASSERT_TRUE(testutil::WaitFor(
        [&] {
          svcclient::Client c(socket_);
          auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
          bool ok = c.IsServiceReachable(ctx).has_value();
          cancel();
          return ok;
        },
        10s))
        << "the service did not answer";
  }

  testutil::TempDir dir_;
  std::string socket_;
  std::unique_ptr<testutil::Process> service_;
};

// One member of the group opens more connections than the service has slots and keeps them;
// another member's status call still answers, within the program's own 2 s status limit.
TEST_F(CallerLimits, OneCallersIdleConnectionsLeaveRoomForAnother) {
  // The header's limit is long here, so only the per-caller limit can make the room.
  Start({"--header-deadline", "60000"});
  int report[2], release[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t holder = AsUser(kHolder, [&] {
    ::close(report[0]);
    ::close(release[1]);
    std::vector<int> open;
    for (int tries = 0; open.size() < 40 && tries < 20000; ++tries) {
      int fd = Connect(socket_);
      if (fd >= 0) {
        open.push_back(fd);
      } else if (errno == EAGAIN) {
        std::this_thread::sleep_for(1ms);  // the backlog is full: the service is not accepting
      } else {
        return 1;
      }
    }
    // The service closes what it will not serve; those read as ended. Wait for that, or give up
    // and report what is still open after a while.
    const auto until = Clock::now() + 10s;
    while (int(open.size()) > kPerCaller && Clock::now() < until) {
      std::vector<pollfd> p;
      for (int fd : open) p.push_back({fd, POLLIN, 0});
      if (::poll(p.data(), p.size(), 100) <= 0) continue;
      std::vector<int> still;
      for (const auto& e : p) {
        char c;
        if (e.revents && ::recv(e.fd, &c, 1, 0) == 0) {
          ::close(e.fd);
        } else {
          still.push_back(e.fd);
        }
      }
      open = still;
    }
    const int n = int(open.size());
    (void)!::write(report[1], &n, sizeof n);
    char c;
    (void)!::read(release[0], &c, 1);  // holds them until the test is done
    return 0;
  });
  ::close(report[1]);
  ::close(release[0]);
  // On every way out the holder is let go and reaped, a failed assertion included.
  struct Release {
    int fd;
    pid_t pid;
    int status = -1;
    void Now() {
      if (fd < 0) return;
      ::close(fd);
      fd = -1;
      status = ExitCode(pid);
    }
    ~Release() { Now(); }
  } let_go{release[1], holder};
  int held = -1;
  const ssize_t got = ::read(report[0], &held, sizeof held);
  ::close(report[0]);
  ASSERT_EQ(got, ssize_t(sizeof held));
  EXPECT_EQ(held, kPerCaller) << "connections the service kept open for one caller";

  const pid_t other = AsUser(kOther, [&] {
    svcclient::Client c(socket_);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
    auto st = c.Status(ctx);
    cancel();
    if (!st) std::fprintf(stderr, "status: %s\n", st.error().message().c_str());
    return st ? 0 : 1;
  });
  EXPECT_EQ(ExitCode(other), 0) << "another caller's status did not answer";
  let_go.Now();
  EXPECT_EQ(let_go.status, 0);
}

// A caller that connects and sends nothing, or only part of a frame's header, is closed once
// the header's short limit has passed; it does not keep its slot for the body's longer one.
TEST_F(CallerLimits, SilentOrHalfHeaderCallersAreClosed) {
  Start({"--header-deadline", "200"});
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {{"nothing", ""}, {"two bytes of the header", std::string("\0\0", 2)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(socket_);
    ASSERT_GE(fd, 0);
    if (!c.sent.empty()) {
      ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), 0), ssize_t(c.sent.size()));
    }
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the service kept the connection";
    char b;
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0) << "closed without an answer";
    ::close(fd);
  }
}

}  // namespace
}  // namespace norvessa
