// Test helpers for the tunnel-service tests: the devstack tunnel service in a temporary
// folder with its admin channel, and raw socket access for byte-level checks.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "svcapi/svcapi.h"
#include "testutil/testutil.h"

namespace norvessa::svctest {

inline std::string DevstackProgram() {
  return std::string(NORVESSA_BINARY_DIR) + "/bin/norvessa-devstack";
}

inline int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A blocking socket as a frame stream; reads give up after 5 s so a broken peer fails the test.
class RawStream : public svcapi::Reader, public svcapi::Writer {
 public:
  explicit RawStream(int fd) : fd_(fd) {}
  ~RawStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return Fail(errors::IOTimeout());
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return Fail(SystemError(errno));
    return size_t(n);
  }
  Result<> Write(std::span<const uint8_t> buf) override {
    if (::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL) != ssize_t(buf.size()))
      return Fail(SystemError(errno));
    return {};
  }
  Result<> WriteRaw(const std::string& s) {
    return Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// norvessa-devstack tunnel on <tmp>/run/tunnel.sock, stopped (SIGTERM) at the end.
class TunnelService {
 public:
  explicit TunnelService(std::vector<std::string> extra = {})
      : socket_(dir_.file("run/tunnel.sock")) {
    std::vector<std::string> argv{DevstackProgram(), "tunnel", "--socket", socket_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<testutil::Process>(argv);
    auto line = proc_->ReadLine(std::chrono::seconds(10));
    if (!line || *line != "listening " + socket_)
      throw std::runtime_error("tunnel service did not start");
  }
  const std::string& socket() const { return socket_; }
  testutil::Process& process() { return *proc_; }

  // One admin command; its parsed reply (null when there was none).
  json::Value Admin(const json::Value& cmd) const {
    RawStream s(ConnectUnix(socket_ + ".admin"));
    if (s.fd() < 0) return nullptr;
    (void)s.WriteRaw(cmd.dump() + "\n");
    std::string reply;
    uint8_t buf[4096];
    for (;;) {
      auto n = s.Read(buf);
      if (!n || *n == 0) break;
      reply.append(reinterpret_cast<char*>(buf), *n);
    }
    auto v = json::Parse(reply);
    return v ? *v : json::Value(nullptr);
  }
  void SetFault(json::Value fault) const {
    fault["cmd"] = "fault";
    auto r = Admin(fault);
    if (!r.is_object() || r.value("ok", false) != true)
      throw std::runtime_error("fault refused: " + r.dump());
  }

 private:
  testutil::TempDir dir_;
  std::string socket_;
  std::unique_ptr<testutil::Process> proc_;
};

// A configuration as the account service hands it out, with the key line filled in.
inline std::string WgConf(const std::string& private_key) {
  return "[Interface]\nPrivateKey = " + private_key +
         "\nAddress = 10.64.0.9/32\nDNS = 10.64.0.1\n\n[Peer]\nPublicKey = "
         "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\nAllowedIPs = 0.0.0.0/0\n"
         "Endpoint = exit-1.test:51820\n";
}

inline constexpr const char* kPrivateKey = "YAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHl8=";

inline svcapi::ConnectRequest GoodRequest() {
  return svcapi::ConnectRequest{WgConf(kPrivateKey), kPrivateKey,          "127.0.0.1", true,
                                "Norvessa",          std::string(64, 'c'), {}};
}

}  // namespace norvessa::svctest
