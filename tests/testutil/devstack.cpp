/*
 * Starts the devstack program's account and tunnel subcommands as child processes, each waited on
 * until it prints a line beginning with "listening ". The account service's address comes from
 * that line and is used for HTTP admin requests. The tunnel service listens on a socket chosen in
 * the object's temporary folder, and its admin channel is a second socket at that path plus
 * ".admin", which takes one JSON line per connection. The admin calls depend on origin_ and
 * socket_, which only the constructor sets.
 */
#include "testutil/devstack.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>

#include <httplib.h>

namespace norvessa::testutil {

std::string Devstack::Program() { return std::string(NORVESSA_TESTUTIL_BINARY_DIR) + "/bin/norvessa-devstack"; }

Devstack::Devstack(Options opts) {
  if (opts.account) {
    std::vector<std::string> argv{Program(), "account", "--listen", "127.0.0.1:0", "--seed",
                                  std::string(NORVESSA_TESTUTIL_SOURCE_DIR) + "/tools/devstack/seed.json"};
    for (auto& a : opts.account_args) argv.push_back(a);
    account_ = std::make_unique<Process>(argv);
    // Each line gets its own 10 s wait, and lines before the listening line are skipped; a timeout
    // or closed output throws.
    for (;;) {
      auto line = account_->ReadLine(std::chrono::seconds(10));
      if (!line) throw std::runtime_error("devstack account did not start");
      if (line->starts_with("listening ")) {
        // Ten characters is the length of "listening ", so what remains is the origin.
        origin_ = line->substr(10);
        break;
      }
    }
  }
  if (opts.tunnel) {
    socket_ = dir_.file("tunnel.sock");
    tunnel_ = std::make_unique<Process>(std::vector<std::string>{Program(), "tunnel", "--socket", socket_});
    for (;;) {
      auto line = tunnel_->ReadLine(std::chrono::seconds(10));
      if (!line) throw std::runtime_error("devstack tunnel did not start");
      // The address printed by the tunnel service is not needed, since the socket path was chosen
      // here.
      if (line->starts_with("listening ")) break;
    }
  }
}

// Members go in reverse order: the processes are stopped through their destructors before the
// temporary folder holding the socket is removed.
Devstack::~Devstack() = default;

nlohmann::json Devstack::AccountAdmin(const std::string& method, const std::string& path,
                                      const nlohmann::json& body) {
  httplib::Client c(origin_);
  std::string text = body.is_null() ? "" : body.dump();
  auto r = method == "GET"      ? c.Get(path.c_str())
           : method == "DELETE" ? c.Delete(path.c_str())
                                : c.Post(path.c_str(), text, "application/json");
  if (!r || r->body.empty()) return nullptr;
  // Parsing without exceptions turns a non-JSON body into a discarded value and not a throw.
  return nlohmann::json::parse(r->body, nullptr, false);
}

int Devstack::CountRequests(const std::string& method, const std::string& path) {
  auto all = AccountAdmin("GET", "/__admin/requests");
  // Accepts either an object with a "requests" array or a bare array.
  const auto& list = all.is_object() && all.contains("requests") ? all["requests"] : all;
  int n = 0;
  // Any other shape counts as no requests.
  if (!list.is_array()) return 0;
  for (const auto& r : list) {
    if (r.value("method", "") == method && r.value("path", "") == path) ++n;
  }
  return n;
}

nlohmann::json Devstack::TunnelAdmin(const nlohmann::json& command) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = socket_ + ".admin";
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  // A missing admin socket, for instance after StopTunnel, yields null.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::string line = command.dump() + "\n";
  (void)!::write(fd, line.data(), line.size());
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, size_t(n));
    // The reply is one line: reading stops at the first newline or when the service closes.
    if (reply.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  return nlohmann::json::parse(reply, nullptr, false);
}

void Devstack::StopTunnel() {
  // Stop records the exit status, so the destructor run by reset does not signal the child again.
  if (tunnel_) tunnel_->Stop();
  tunnel_.reset();
}

}  // namespace norvessa::testutil
