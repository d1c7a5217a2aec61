// Unix domain socket transport. "Busy" is a full listen backlog: a non-blocking connect()
// then fails with EAGAIN instead of queueing, and the dial retries until its context ends.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/socket_stream.h"
#include "svcclient/pipe.h"
#include "svcclient/svcclient.h"

namespace norvessa::svcclient {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBusyRetry = std::chrono::milliseconds(10);

class SocketConn final : public PipeConn {
 public:
  explicit SocketConn(int fd) : s_(fd, SocketStream::Ownership::kOwned) {}

  void SetDeadline(Clock::time_point deadline) override { s_.SetDeadline(deadline); }
  Result<size_t> Read(std::span<uint8_t> buf) override { return s_.Read(buf); }
  Result<> Write(std::span<const uint8_t> buf) override { return s_.Write(buf); }

 private:
  SocketStream s_;
};

Error OpenError(const std::string& name, int err) {
  // The service's socket lets in only root and members of its group, so this is how it refuses
  // everyone else. Worded alike in every locale (the system's text follows the user's language)
  // so that the page can recognise the refusal and say how to join the group.
  if (err == EACCES || err == EPERM)
    return Error::Wrap("open " + name, Error::WithPayload("permission denied", SysErrno{err}));
  return Error::Wrap("open " + name, SystemError(err));
}

// One connect attempt: the socket, EAGAIN for busy, or another errno.
struct Attempt {
  int fd = -1;
  int err = 0;
};

Attempt TryConnect(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, errno};
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return {fd, 0};
  int err = errno;
  ::close(fd);
  return {-1, err};
}

}  // namespace

std::string DefaultPipeName() { return "/run/norvessa/tunnel.sock"; }

Result<std::unique_ptr<PipeConn>> DialPipe(const Context& ctx, const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.size() >= sizeof addr.sun_path)
    return Fail(OpenError(name, name.empty() ? ENOENT : ENAMETOOLONG));
  std::memcpy(addr.sun_path, name.data(), name.size());

  for (;;) {
    Attempt a = TryConnect(addr);
    if (a.fd >= 0) return std::unique_ptr<PipeConn>(new SocketConn(a.fd));
    // A Unix stream connect completes or fails at once; EINPROGRESS is not expected here but
    // would also mean the listener cannot take us yet.
    if (a.err != EAGAIN && a.err != EINPROGRESS) return Fail(OpenError(name, a.err));
    if (auto e = ctx.Sleep(kBusyRetry)) return Fail(*e);
  }
}

}  // namespace norvessa::svcclient
