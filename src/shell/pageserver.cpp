// The page and its bridge over http on a loopback port: the embedded files with their content
// security policy, the bound calls, the event stream and opening an address, each request let
// in by the LoopbackGate first.
#include <atomic>
#include <chrono>
#include <cstdio>

#include "core/encoding.h"
#include "pqc/random.h"
#include "shell/internal.h"
#include "shell/loopback_gate.h"
#include "shell/sockets.h"

namespace norvessa::shell::internal {

namespace {

constexpr size_t kMaxBody = 1 << 20;
// Each event stream holds one server thread; the rest stay free for calls.
constexpr size_t kMaxStreams = 4;
constexpr size_t kMaxPendingEvents = 64;
constexpr auto kKeepAlive = std::chrono::seconds(15);

// An event raised while no stream is open (the page still starting, its screen not yet
// subscribed) waits this long for the first stream, as the web view's bridge keeps it.
constexpr auto kKeepEvent = std::chrono::seconds(10);
constexpr size_t kMaxKeptEvents = 16;

// A header's value, or nullopt when it is absent or empty (no browser sends one empty, and both
// server libraries give the value only by name).
std::optional<std::string_view> HeaderOf(const std::string& value) {
  if (value.empty()) return std::nullopt;
  return std::string_view(value);
}

void SetError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(json::Value{{"error", message}}.dump(-1, ' ', false,
                                                       nlohmann::json::error_handler_t::replace),
                  "application/json");
}

std::string Dump(const json::Value& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Serves each connection on a task of its own, so a slow call never holds up another. Stopping
// the server leaves running connections to end on their own; each holds the bridge alive.
class ConnectionTasks final : public httplib::TaskQueue {
 public:
  ConnectionTasks(CallTasks& tasks, std::weak_ptr<void> owner)
      : tasks_(tasks), owner_(std::move(owner)) {}
  void enqueue(std::function<void()> fn) override {
    auto keep = owner_.lock();
    // Only while the owner is being destroyed without a Stop; it waits for this thread.
    if (!keep) return fn();
    tasks_.Submit([fn = std::move(fn), keep = std::move(keep)] { fn(); });
  }
  void shutdown() override {}

 private:
  CallTasks& tasks_;
  std::weak_ptr<void> owner_;
};

class HttpPageServer final : public PageServer,
                             public std::enable_shared_from_this<HttpPageServer> {
 public:
  HttpPageServer(ServeAddress address, std::string secret, std::shared_ptr<const Bindings> bindings,
                 std::weak_ptr<Runtime> runtime)
      : address_(std::move(address)),
        token_(std::move(secret)),
        bindings_(std::move(bindings)),
        runtime_(std::move(runtime)),
        tasks_(kMaxConcurrentCalls) {}
  ~HttpPageServer() override {
    Stop();
    encoding::Wipe(token_);
  }

  Result<> Start();
  std::string url() const override {
    return "http://" + address_.host + ":" + std::to_string(address_.port) + "/";
  }
  void Emit(std::string_view event) override;
  void Stop() override;
  std::string PageAddress() const override { return gate_->PageAddress(); }

 private:
  struct Stream {
    std::deque<std::string> pending;
  };

  httplib::Server::HandlerResponse Authorize(const httplib::Request& req,
                                             httplib::Response& res) const;
  void ServePage(const httplib::Request& req, httplib::Response& res) const;
  void ServeAsset(const httplib::Request& req, httplib::Response& res) const;
  void ServeCall(const httplib::Request& req, httplib::Response& res) const;
  void ServeOpen(const httplib::Request& req, httplib::Response& res) const;
  void ServeEvents(const httplib::Request& req, httplib::Response& res);
  bool WriteEvents(const std::shared_ptr<Stream>& stream, httplib::DataSink& sink);

  struct Kept {
    std::string chunk;
    std::chrono::steady_clock::time_point at;
  };

  ServeAddress address_;
  std::string token_;                   // until Start hands it to the gate
  std::unique_ptr<LoopbackGate> gate_;  // made once the port is known, before serving
  std::shared_ptr<const Bindings> bindings_;
  std::weak_ptr<Runtime> runtime_;
  CallTasks tasks_;
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> listen_ended_{false};
  socket_t listen_fd_ = INVALID_SOCKET;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::deque<Kept> kept_;  // events that found no stream open
  bool stopping_ = false;
};

Result<> HttpPageServer::Start() {
  server_.set_payload_max_length(kMaxBody);
  server_.new_task_queue = [this] { return new ConnectionTasks(tasks_, weak_from_this()); };
  // No SO_REUSEPORT (the library's default): a second listener on this address, of this program
  // or any other, must fail to bind rather than receive a share of the requests and their token.
  server_.set_socket_options([this](socket_t sock) {
    BindExclusively(sock);
    listen_fd_ = sock;
  });
  server_.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return Authorize(req, res); });
  server_.Get("/", [this](const auto& req, auto& res) { ServePage(req, res); });
  server_.Get("/index.html", [this](const auto& req, auto& res) { ServePage(req, res); });
  server_.Get("/assets/.*", [this](const auto& req, auto& res) { ServeAsset(req, res); });
  server_.Get("/__bridge/events", [this](const auto& req, auto& res) { ServeEvents(req, res); });
  server_.Post("/__bridge/call", [this](const auto& req, auto& res) { ServeCall(req, res); });
  server_.Post("/__bridge/open", [this](const auto& req, auto& res) { ServeOpen(req, res); });

  if (auto r = StartSockets(); !r) return Fail(Error::Wrap("cannot listen", r.error()));
  if (address_.port == 0) {
    address_.port = server_.bind_to_any_port(address_.bind);
    if (address_.port < 0) return Fail("cannot listen on " + address_.bind);
  } else if (!server_.bind_to_port(address_.bind, address_.port)) {
    BindFailure failure = LastBindFailure();
    std::string what = "cannot listen on " + address_.host + ":" + std::to_string(address_.port);
    if (failure.in_use)
      what += ": address in use";
    else if (!failure.text.empty())
      what += ": " + failure.text;
    return Fail(what);
  }
  gate_ =
      std::make_unique<LoopbackGate>(address_.host + ":" + std::to_string(address_.port), token_);
  encoding::Wipe(token_);
  token_.clear();
  // The library listens with a backlog of 5, too short for a page that opens many connections
  // at once; listening again only changes the backlog.
  if (listen_fd_ != INVALID_SOCKET) ::listen(listen_fd_, SOMAXCONN);
  thread_ = std::thread([this] {
    server_.listen_after_bind();
    listen_ended_.store(true);
  });
  // stop() does nothing until the accept loop runs, so a stop right after start would hang.
  while (!server_.is_running() && !listen_ended_.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (listen_ended_.load()) {
    thread_.join();
    return Fail("cannot serve on " + address_.host + ":" + std::to_string(address_.port));
  }
  return {};
}

// Every request passes the gate (Host, Origin, Sec-Fetch-Site; the token in its header for the
// bridge itself) before any route sees it.
httplib::Server::HandlerResponse HttpPageServer::Authorize(const httplib::Request& req,
                                                           httplib::Response& res) const {
  using R = httplib::Server::HandlerResponse;
  const std::string host = req.get_header_value("Host");
  const std::string origin = req.get_header_value("Origin");
  const std::string site = req.get_header_value("Sec-Fetch-Site");
  std::string secret = req.get_header_value(LoopbackGate::kSecretHeader);
  bool admitted = gate_->Admits({LoopbackGate::KindOf(req.path), HeaderOf(host), HeaderOf(origin),
                                 HeaderOf(site), HeaderOf(secret)});
  encoding::Wipe(secret);
  if (!admitted) {
    SetError(res, 403, "forbidden");
    return R::Handled;
  }
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Content-Type-Options", "nosniff");
  return R::Unhandled;
}

void HttpPageServer::ServePage(const httplib::Request&, httplib::Response& res) const {
  auto index = FindAsset("/index.html");
  if (!index) return SetError(res, 404, "not found");
  res.set_header("Content-Security-Policy", PageCSP());
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::string(index->body), std::string(index->content_type).c_str());
}

void HttpPageServer::ServeAsset(const httplib::Request& req, httplib::Response& res) const {
  auto asset = FindAsset(req.path);
  if (!asset) return SetError(res, 404, "not found");
  res.set_header("Content-Security-Policy", PageCSP());
  res.set_content(std::string(asset->body), std::string(asset->content_type).c_str());
}

void HttpPageServer::ServeCall(const httplib::Request& req, httplib::Response& res) const {
  auto body = json::Parse(req.body);
  if (!body) return SetError(res, 400, "bad request: " + body.error().message());
  if (!body->is_object()) return SetError(res, 400, "bad request: body must be a JSON object");
  auto name = body->find("name");
  if (name == body->end() || !name->is_string())
    return SetError(res, 400, "bad request: \"name\" must be a string");
  auto args = body->find("args");
  json::Value none;
  auto result =
      bindings_->Call(name->get_ref<const std::string&>(), args == body->end() ? none : *args);
  if (!result) return SetError(res, 400, result.error().message());
  res.set_content(Dump(*result), "application/json");
}

void HttpPageServer::ServeOpen(const httplib::Request& req, httplib::Response& res) const {
  auto body = json::Parse(req.body);
  if (!body || !body->is_object() || !body->contains("url") || !(*body)["url"].is_string())
    return SetError(res, 400, "bad request: \"url\" must be a string");
  auto runtime = runtime_.lock();
  if (!runtime) return SetError(res, 503, "stopping");
  if (auto r = runtime->OpenURL((*body)["url"].get_ref<const std::string&>()); !r)
    return SetError(res, 400, r.error().message());
  res.status = 204;
}

void HttpPageServer::ServeEvents(const httplib::Request&, httplib::Response& res) {
  auto stream = std::make_shared<Stream>();
  {
    std::lock_guard lock(mu_);
    if (stopping_) return SetError(res, 503, "stopping");
    if (streams_.size() >= kMaxStreams) return SetError(res, 503, "too many event streams");
    const auto now = std::chrono::steady_clock::now();
    for (auto& k : kept_) {
      if (now - k.at < kKeepEvent) stream->pending.push_back(std::move(k.chunk));
    }
    kept_.clear();
    streams_.push_back(stream);
  }
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, stream](size_t, httplib::DataSink& sink) { return WriteEvents(stream, sink); },
      [this, stream](bool) {
        std::lock_guard lock(mu_);
        std::erase(streams_, stream);
      });
}

bool HttpPageServer::WriteEvents(const std::shared_ptr<Stream>& stream, httplib::DataSink& sink) {
  std::deque<std::string> out;
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kKeepAlive, [&] { return stopping_ || !stream->pending.empty(); });
    if (stopping_) {
      lock.unlock();
      sink.done();
      return true;
    }
    out.swap(stream->pending);
  }
  if (out.empty()) out.push_back(": keep-alive\n\n");
  for (const auto& chunk : out) {
    if (!sink.write(chunk.data(), chunk.size())) return false;
  }
  return true;
}

void HttpPageServer::Emit(std::string_view event) {
  std::string chunk = "data: {\"name\": " + Dump(json::Value(std::string(event))) + "}\n\n";
  {
    std::lock_guard lock(mu_);
    if (streams_.empty()) {
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(kept_, [&](const Kept& k) { return now - k.at >= kKeepEvent; });
      if (kept_.size() < kMaxKeptEvents) kept_.push_back({chunk, now});
      return;
    }
    for (auto& s : streams_) {
      // A client that stopped reading loses its oldest events rather than growing the queue.
      if (s->pending.size() >= kMaxPendingEvents) s->pending.pop_front();
      s->pending.push_back(chunk);
    }
  }
  cv_.notify_all();
}

void HttpPageServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
  if (gate_) gate_->Forget();
}

}  // namespace

Result<std::string> NewSecret() {
  uint8_t raw[32];
  if (auto r = pqc::RandomBytes(raw); !r) return Fail(Error::Wrap("random source", r.error()));
  std::string secret = encoding::HexEncode(raw);
  encoding::Wipe(raw, sizeof raw);
  return secret;
}

Result<std::shared_ptr<PageServer>> StartPageServer(const ServeAddress& address, std::string secret,
                                                    std::shared_ptr<const Bindings> bindings,
                                                    std::weak_ptr<Runtime> runtime) {
  auto server = std::make_shared<HttpPageServer>(address, std::move(secret), std::move(bindings),
                                                 std::move(runtime));
  if (auto r = server->Start(); !r) return Fail(r.error());
  return std::shared_ptr<PageServer>(std::move(server));
}

}  // namespace norvessa::shell::internal
