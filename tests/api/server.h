// Local peers for the client tests: a recording HTTP server (cpp-httplib, in process), a raw
// TCP listener that misbehaves on purpose (closes at once, or never answers), and one that
// answers only its first request and then reads each request and hangs up on it.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace norvessa::api::testing {

struct Seen {
  std::string method;
  std::string target;  // as sent, query included, not decoded
  std::string host;
  std::string body;
  httplib::Headers headers;
  int remote_port = 0;

  bool Has(const std::string& h) const { return headers.count(h) != 0; }
  std::string Get(const std::string& h) const {
    auto it = headers.find(h);
    return it == headers.end() ? "" : it->second;
  }
};

// Answers every method on every path through `handler`, and records each request first.
class RecordingServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit RecordingServer(Handler handler = nullptr)
      : RecordingServer(std::make_unique<httplib::Server>(), std::move(handler)) {}

  RecordingServer(std::unique_ptr<httplib::Server> svr, Handler handler)
      : svr_(std::move(svr)), handler_(std::move(handler)) {
    // Bodies are read only once a route matches, so every method gets the catch-all route.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(Seen{req.method, req.target, req.get_header_value("Host"), req.body,
                             req.headers, req.remote_port});
      }
      if (handler_) {
        handler_(req, res);
      } else {
        res.set_content("{}", "application/json");
      }
    };
    svr_->Get(".*", handle);
    svr_->Post(".*", handle);
    svr_->Put(".*", handle);
    svr_->Delete(".*", handle);
    svr_->Patch(".*", handle);
    port_ = svr_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    testutil::WaitFor([this] { return svr_->is_running(); }, std::chrono::seconds(5));
  }
  ~RecordingServer() {
    svr_->stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string URL(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::unique_ptr<httplib::Server> svr_;
  Handler handler_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A TCP listener on 127.0.0.1 that either closes each connection at once (an empty reply) or
// holds it open without a byte of answer. With close_listener_after, it stops listening after
// that many connections, so later connects are refused.
class RawServer {
 public:
  enum Mode { kCloseAtOnce, kHold };

  explicit RawServer(Mode mode, int close_listener_after = 0)
      : mode_(mode), close_after_(close_listener_after) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { Loop(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) close(c);
    if (fd_ >= 0) close(fd_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  void Loop() {
    while (!stop_) {
      if (fd_ < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard lock(mu_);
        times_.push_back(std::chrono::steady_clock::now());
      }
      ++accepted_;
      if (mode_ == kHold) {
        held_.push_back(c);
      } else {
        close(c);
      }
      if (close_after_ > 0 && accepted_ >= close_after_) {
        close(fd_);
        fd_ = -1;
      }
    }
  }

  Mode mode_;
  int close_after_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::thread thread_;
};

// Speaks just enough HTTP/1.1 to count whole requests: the first request it reads gets a
// keep-alive 200 answer with the body "{}", so the client keeps that connection for later;
// every later request, on that connection or a new one, is read in full and then the
// connection is closed without a byte of answer.
class AnswerOnceServer {
 public:
  AnswerOnceServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { Loop(); });
  }
  ~AnswerOnceServer() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_) close(c.fd);
    close(fd_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Request lines ("POST /v1/... HTTP/1.1") of every whole request read, in order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  struct Conn {
    int fd;
    std::string in;
  };

  void Loop() {
    while (!stop_) {
      std::vector<pollfd> ps{{fd_, POLLIN, 0}};
      for (auto& c : conns_) ps.push_back({c.fd, POLLIN, 0});
      if (poll(ps.data(), ps.size(), 10) <= 0) continue;
      if (ps[0].revents & POLLIN) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns_.push_back({c, {}});
      }
      for (size_t i = 1; i < ps.size(); ++i) {
        if (ps[i].revents == 0) continue;
        Conn& c = conns_[i - 1];
        char buf[4096];
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
          close(c.fd);
          c.fd = -1;
          continue;
        }
        c.in.append(buf, size_t(n));
        while (c.fd >= 0 && Whole(c)) {
        }
      }
      std::erase_if(conns_, [](const Conn& c) { return c.fd < 0; });
    }
  }

  // Takes one whole request off the connection's input, if there is one, and acts on it.
  bool Whole(Conn& c) {
    size_t head_end = c.in.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    size_t body = 0;
    std::string head = c.in.substr(0, head_end);
    for (char& ch : head) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      body = std::stoul(head.substr(at + 17));
    }
    if (c.in.size() < head_end + 4 + body) return false;
    std::string line = c.in.substr(0, c.in.find("\r\n"));
    c.in.erase(0, head_end + 4 + body);
    bool first;
    {
      std::lock_guard lock(mu_);
      first = requests_.empty();
      requests_.push_back(line);
    }
    if (first) {
      static constexpr char kAnswer[] =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      (void)!send(c.fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
      return true;
    }
    close(c.fd);
    c.fd = -1;
    return false;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<Conn> conns_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace norvessa::api::testing
