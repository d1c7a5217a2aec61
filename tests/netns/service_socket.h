// A blocking connection to norvessa-tunneld's socket, for tests that speak the service protocol
// frame by frame. Reads wait at most 15 s and then fail as an i/o timeout; ok() is false when
// the connect failed.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "core/error.h"
#include "svcapi/svcapi.h"

namespace norvessa::netns {

class ServiceSocket final : public svcapi::Reader, public svcapi::Writer {
 public:
  explicit ServiceSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    timeval tv{15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ServiceSocket(const ServiceSocket&) = delete;
  ServiceSocket& operator=(const ServiceSocket&) = delete;
  ~ServiceSocket() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return Fail(errno == EAGAIN ? errors::IOTimeout() : SystemError(errno));
    return size_t(n);
  }
  Result<> Write(std::span<const uint8_t> buf) override {
    if (::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL) != ssize_t(buf.size()))
      return Fail(SystemError(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace norvessa::netns
