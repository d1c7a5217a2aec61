#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/socket_stream.h"

namespace norvessa {

SocketStream::SocketStream(int fd, Ownership ownership, int stop_fd)
    : fd_(fd), ownership_(ownership), stop_fd_(stop_fd) {}

SocketStream::~SocketStream() {
  if (ownership_ == Ownership::kOwned) ::close(fd_);
}

Result<size_t> SocketStream::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return size_t(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SystemError(errno));
    if (auto r = wait(POLLIN); !r) return Fail(r.error());
  }
}

Result<> SocketStream::Write(std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      buf = buf.subspan(size_t(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SystemError(errno));
    if (auto r = wait(POLLOUT); !r) return Fail(r.error());
  }
  return {};
}

Result<> SocketStream::wait(short events) const {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return Fail(errors::IOTimeout());
    // poll() skips a negative descriptor, so without a stop descriptor p[1] never fires.
    pollfd p[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    int r = ::poll(p, 2, int(std::min<long long>(left, 1 << 30)));
    if (r < 0 && errno != EINTR) return Fail(SystemError(errno));
    if (r <= 0) continue;  // interrupted, or the poll's share of the time ran out
    if (p[1].revents) return Fail(errors::Canceled());
    return {};  // ready, or an error/hang-up the next call reports
  }
}

}  // namespace norvessa
