// ListenUnix over real Unix sockets in a temporary folder: what it replaces, what it refuses
// and leaves alone, and two starts at once.
#include "core/unix_listener.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace norvessa {
namespace {

using namespace std::chrono_literals;

// Sockets closed when the test ends, whatever happens.
class Fds {
 public:
  ~Fds() {
    for (int fd : fds_) ::close(fd);
  }
  int keep(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

 private:
  std::vector<int> fds_;
};

// A listener set up by hand, as another process would have.
int RawListen(const std::string& path, int backlog) {
  auto addr = UnixAddress(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (!addr || fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    ADD_FAILURE() << "listen " << path << ": " << std::strerror(errno);
  }
  return fd;
}

// True when `listen_fd` takes a connection: one already queued, or a new one made to `path`.
bool Accepts(int listen_fd, const std::string& path, Fds& fds) {
  auto addr = UnixAddress(path);
  if (!addr) return false;
  fds.keep(ConnectUnixNonBlocking(*addr));  // may find the backlog full: then one is queued
  pollfd p{listen_fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) != 1) return false;
  return fds.keep(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A path with nothing, or only a socket file nobody listens on, gets a listener with the asked
// mode and group, in a folder made for it; the process's umask is as it was.
TEST(ListenUnix, ListensWithTheAskedModeAndGroup) {
  struct Case {
    const char* name;
    bool stale;
  } cases[] = {{"nothing at the path, folders missing", false},
               {"a socket file left by a service that is gone", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    Fds fds;
    const std::string path = dir.file("run/norvessa/s.sock");
    if (c.stale) {
      ASSERT_EQ(::mkdir(dir.file("run").c_str(), 0700), 0);
      ASSERT_EQ(::mkdir(dir.file("run/norvessa").c_str(), 0700), 0);
      ::close(RawListen(path, 4));
    }
    const mode_t umask_before = ::umask(022);
    auto l = ListenUnix(path, 0640, 8, ::getegid());
    EXPECT_EQ(::umask(umask_before), 022);
    ASSERT_TRUE(l) << l.error().message();
    fds.keep(l->fd);
    EXPECT_FALSE(l->group_error) << l->group_error->message();
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, ::getegid());
    EXPECT_TRUE(Accepts(l->fd, path, fds));
  }
}

// A live listener, even one whose backlog is full (where a blocking probe would wait for as
// long as it stays full), and anything that is not a socket are refused at once and left as
// they were.
TEST(ListenUnix, RefusesWhatIsNotStaleAndLeavesItAlone) {
  struct Case {
    const char* name;
    std::string file;                                         // in the temporary folder
    std::function<int(const std::string& path, Fds&)> setup;  // a listener to keep, or -1
    std::string want;                                         // after the path in the error
  } cases[] = {
      {"a live listener", "s.sock",
       [](const std::string& path, Fds& fds) { return fds.keep(RawListen(path, 16)); },
       " is in use by a running service"},
      {"a live listener with its backlog full", "s.sock",
       [](const std::string& path, Fds& fds) {
         int fd = fds.keep(RawListen(path, 0));
         auto addr = UnixAddress(path);
         for (int i = 0; i < 64 && fds.keep(ConnectUnixNonBlocking(*addr)) >= 0; ++i) {
         }
         EXPECT_EQ(errno, EAGAIN) << "the backlog never filled";
         return fd;
       },
       " is in use by a running service"},
      {"a regular file", "s.sock",
       [](const std::string& path, Fds&) {
         std::ofstream(path) << "keep me";
         return -1;
       },
       " exists and is not a socket"},
      {"a path too long for a socket", std::string(120, 'x'), nullptr, "\" is empty or too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    Fds fds;
    const std::string path = dir.file(c.file);
    const int live = c.setup ? c.setup(path, fds) : -1;
    auto call = std::async(std::launch::async, [&] { return ListenUnix(path, 0600, 8); });
    if (call.wait_for(1s) != std::future_status::ready) {
      ADD_FAILURE() << "ListenUnix still waiting after 1 s";
      // Take the queued connections, so a blocked connect() ends and the test can go on.
      while (live >= 0 && fds.keep(::accept4(live, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
      }
    }
    auto l = call.get();
    if (l) fds.keep(l->fd);
    ASSERT_FALSE(l) << "listening at " << path;
    EXPECT_NE(l.error().message().find(path + c.want), std::string::npos) << l.error().message();
    if (live >= 0) {
      EXPECT_TRUE(Accepts(live, path, fds)) << "the live listener no longer answers";
    } else if (c.setup) {
      EXPECT_EQ(Contents(path), "keep me");
    }
  }
}

// Two starts at once over a stale socket: one listens, every other is told the path is in use,
// and the socket file at the path is still the winner's (no start removed it after the winner
// had bound).
TEST(ListenUnix, OneOfConcurrentStartsWins) {
  constexpr int kThreads = 4;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testutil::TempDir dir;
    Fds fds;
    const std::string path = dir.file("s.sock");
    ::close(RawListen(path, 4));
    std::latch go(kThreads);
    std::vector<Result<UnixListener>> results(kThreads, Fail("not run"));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        results[i] = ListenUnix(path, 0600, 8);
      });
    }
    for (auto& t : threads) t.join();
    int winner = -1, wins = 0;
    for (auto& r : results) {
      if (r) {
        ++wins;
        winner = fds.keep(r->fd);
      } else {
        EXPECT_NE(r.error().message().find(path + " is in use by a running service"),
                  std::string::npos)
            << r.error().message();
      }
    }
    ASSERT_EQ(wins, 1);
    EXPECT_TRUE(Accepts(winner, path, fds));
  }
}

}  // namespace
}  // namespace norvessa
