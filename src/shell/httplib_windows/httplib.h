// The part of cpp-httplib's server interface that the dev bridge uses, served over Winsock by
// httplib_windows.cpp: Debian ships that library for Linux only, as a shared library. HTTP/1.1
// without keep-alive: one request per connection, answered with a Content-Length or, for a
// content provider, chunked. Each connection runs on a task of the server's task queue.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

using socket_t = SOCKET;

namespace httplib {

struct Request {
  std::string method;
  std::string path;  // without the query
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::multimap<std::string, std::string> params;   // the query's, decoded

  std::string get_header_value(const std::string& name) const;
  bool has_param(const std::string& name) const { return params.count(name) != 0; }
  std::string get_param_value(const std::string& name) const;
};

class DataSink {
 public:
  std::function<bool(const char* data, size_t size)> write;
  std::function<void()> done;
};

using ContentProvider = std::function<bool(size_t offset, DataSink& sink)>;
using ContentProviderResourceReleaser = std::function<void(bool success)>;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  ContentProvider provider;
  ContentProviderResourceReleaser releaser;

  void set_header(const std::string& name, const std::string& value);
  void set_content(const std::string& body, const char* content_type);
  void set_chunked_content_provider(const std::string& content_type, ContentProvider provider,
                                    ContentProviderResourceReleaser releaser = nullptr);
};

class TaskQueue {
 public:
  virtual ~TaskQueue() = default;
  virtual void enqueue(std::function<void()> fn) = 0;
  virtual void shutdown() = 0;
};

class Server {
 public:
  enum class HandlerResponse { Handled, Unhandled };
  using Handler = std::function<void(const Request&, Response&)>;

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::function<TaskQueue*()> new_task_queue;

  void set_payload_max_length(size_t n) { max_body_ = n; }
  void set_socket_options(std::function<void(socket_t)> fn) { socket_options_ = std::move(fn); }
  void set_pre_routing_handler(std::function<HandlerResponse(const Request&, Response&)> fn) {
    pre_routing_ = std::move(fn);
  }
  void Get(const std::string& pattern, Handler h);
  void Post(const std::string& pattern, Handler h);

  // The port bound, or -1.
  int bind_to_any_port(const std::string& host, int flags = 0);
  bool bind_to_port(const std::string& host, int port, int flags = 0);
  // Accepts connections until stop(); false when nothing was bound.
  bool listen_after_bind();
  bool is_running() const { return running_.load(); }
  void stop();

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };
  int Bind(const std::string& host, int port);
  void Serve(socket_t sock);

  size_t max_body_ = 8 << 20;
  std::function<void(socket_t)> socket_options_;
  std::function<HandlerResponse(const Request&, Response&)> pre_routing_;
  std::vector<Route> routes_;
  std::unique_ptr<TaskQueue> tasks_;
  std::atomic<socket_t> listener_{INVALID_SOCKET};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace httplib
