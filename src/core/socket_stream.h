// File: core/socket_stream.h
//
// SocketStream reads and writes a connected non-blocking Unix socket until a deadline, for the
// service protocol's transports on Unix (the client's connection, the service's and the
// development stand-in's). A call that cannot go on waits in poll() for the socket, for the
// deadline and, when one is given, for a stop descriptor: interrupted calls are retried, the
// deadline fails with errors::IOTimeout(), a readable stop descriptor with errors::Canceled(),
// any other failure with SystemError(errno). Writes never raise SIGPIPE. Unix builds only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"

namespace norvessa {

class SocketStream {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Ownership { kBorrowed, kOwned };

  // `fd` is a connected socket in non-blocking mode; an owned one is closed with the stream.
  // `stop_fd` (-1: none) is a descriptor that becomes readable when waiting should end, such as
  // an eventfd; the stream only polls it.
  explicit SocketStream(int fd, Ownership ownership = Ownership::kBorrowed, int stop_fd = -1);
  ~SocketStream();
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // Reads and writes still waiting at `deadline` fail with errors::IOTimeout().
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  // At least one and at most buf.size() bytes once any are there; 0 once the peer has closed.
  Result<size_t> Read(std::span<uint8_t> buf);
  // All of buf, or the error that stopped it (part of buf may have been sent by then).
  Result<> Write(std::span<const uint8_t> buf);

  int fd() const { return fd_; }

 private:
  Result<> wait(short events) const;

  const int fd_;
  const Ownership ownership_;
  const int stop_fd_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace norvessa
