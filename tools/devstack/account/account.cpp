// norvessa-devstack account: argument parsing, the HTTP(S) listener and a clean stop on
// SIGTERM/SIGINT.
#include "account.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "devstack.h"
#include "realexit.h"

namespace norvessa::devstack {
namespace {

// Printed to standard output on --help and to standard error after every usage error; it is the
// only description of the flags, so a new flag belongs both here and in ParseArgs.
constexpr const char* kUsage = R"(usage: norvessa-devstack account --seed FILE [options]

  --listen HOST:PORT  address to listen on (default 127.0.0.1:8080; port 0 picks a free one)
  --seed FILE         accounts, servers and preferences to start from (JSON)
  --cert PEM --key PEM  serve HTTPS with this certificate and key
  --probe-port PORT   answer the latency probe on PORT (0 picks a free one) at each exit's
                      loopback address, except the exits the seed lists as unreachable;
                      prints "probe port PORT" before "listening"
  --fault SPEC        inject a fault (repeatable); SPEC is
                        METHOD PATH [delay=MS] [status=N] [times=N] [type=MIME]
                               [truncate|malformed|drop] [body=TEXT]
                      METHOD is GET, POST, PUT, DELETE or * (any); PATH is a glob in which *
                      matches any run of characters. delay waits before answering; status and
                      body replace the answer (body= takes the rest of SPEC); truncate announces
                      the whole body but sends half and closes; malformed sends half the body as
                      if whole; drop closes the connection without an answer; times=N applies
                      the fault to the first N matching requests only.
                      Example: --fault "GET /v1/servers status=503 body=<html>busy</html>"

Prints "listening http://HOST:PORT" (or https) on standard output once ready, and one log line
per request on standard error. Admin endpoints (loopback peers only):
  GET/POST/DELETE /__admin/faults  (POST {"spec": SPEC})
  GET/DELETE /__admin/requests     recent requests, without Authorization values
  GET /__admin/devices             registered devices and their pre-shared keys
  POST /__admin/reset              reload the seed file

Real-exit mode (tests in network namespaces):
  --real-exit IFACE   every server is the wireguard-go device IFACE (its UAPI socket): connects
                      add the device as a peer, disconnects remove it
  --real-exit-endpoint HOST:PORT  the endpoint clients reach that device on
)";

// Filled by ParseArgs; flags left out keep these defaults, and an empty cert means the server
// speaks plain HTTP.
struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string seed, cert, key;
  std::vector<std::string> faults;
  int probe_port = -1;  // -1: no probe listeners
  std::string real_exit, real_exit_endpoint;
};

// Splits at the last colon so a bracketed IPv6 host works: "[::1]:8080" gives host "::1" and port
// 8080, and "localhost:0" gives port 0 (any free port). "8080", ":8080" and "host:" are refused.
bool SplitListen(const std::string& s, Options& o) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long port = std::strtol(s.c_str() + colon + 1, &end, 10);
  // An empty port, trailing text such as "80x" or a value outside 0–65535 leaves Options
  // untouched, and ParseArgs then reports the flag as a bad argument.
  if (host.empty() || *end != '\0' || end == s.c_str() + colon + 1 || port < 0 || port > 65535)
    return false;
  o.host = host;
  o.port = static_cast<int>(port);
  return true;
}

// Accepts only a whole decimal number in 0–65535; emptiness is checked directly because strtol on
// "" reads nothing, returns 0 and leaves end on the terminator.
bool ParsePort(const std::string& s, int& port) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 0 || v > 65535) return false;
  port = static_cast<int>(v);
  return true;
}

// Returns 0 to go on, or the exit status.
int ParseArgs(int argc, char** argv, Options& o) {
  // Every flag takes exactly one value, so flags and values alternate. A --help in a flag's place
  // stops parsing and returns -1, which RunAccount turns into exit status 0.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return -1;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "norvessa-devstack account: %s needs a value\n%s", a.c_str(), kUsage);
      return 2;
    }
    std::string v = argv[++i];
    // A --listen or --probe-port whose value does not parse falls through the chain to the final
    // else and is reported as a bad argument with exit status 2.
    if (a == "--listen" && SplitListen(v, o)) continue;
    if (a == "--seed")
      o.seed = v;
    else if (a == "--cert")
      o.cert = v;
    else if (a == "--key")
      o.key = v;
    else if (a == "--fault")
      o.faults.push_back(v);
    else if (a == "--probe-port" && ParsePort(v, o.probe_port))
      continue;
    else if (a == "--real-exit")
      o.real_exit = v;
    else if (a == "--real-exit-endpoint")
      o.real_exit_endpoint = v;
    else {
      std::fprintf(stderr, "norvessa-devstack account: bad argument %s %s\n%s", a.c_str(),
                   v.c_str(), kUsage);
      return 2;
    }
  }
  // Checked after all flags, so flag order does not matter: a seed file is required, and a
  // certificate without its key (or a key without its certificate) is refused.
  if (o.seed.empty() || o.cert.empty() != o.key.empty()) {
    std::fprintf(stderr, "norvessa-devstack account: %s\n%s",
                 o.seed.empty() ? "--seed is required" : "--cert and --key go together", kUsage);
    return 2;
  }
  return 0;
}

// With a certificate this is an HTTPS server that loads cert and key from those PEM paths; a load
// failure shows only as is_valid() being false, which Serve checks.
std::unique_ptr<httplib::Server> MakeServer(const Options& o) {
  if (o.cert.empty()) return std::make_unique<httplib::Server>();
  return std::make_unique<httplib::SSLServer>(o.cert.c_str(), o.key.c_str());
}

int Serve(const Options& o, account::Service& service, const CancelFunc& stop) {
  auto server = MakeServer(o);
  if (!server->is_valid()) {
    std::fprintf(stderr, "norvessa-devstack account: cannot load the certificate or key\n");
    return 1;
  }
  // Headers and body go out in separate writes; without this each answer waits for the
  // peer's delayed ACK.
  server->set_tcp_nodelay(true);
  // Bodies above 1 MiB (1048576 bytes) are refused before they reach the Service, and a peer that
  // stays silent for 10 seconds has its read end.
  server->set_payload_max_length(1 << 20);
  server->set_read_timeout(10, 0);
  // Up to 16 requests are served at once on pool threads, so Service::Handle must take its own
  // locks.
  server->new_task_queue = [] { return new httplib::ThreadPool(16); };
  auto handler = [&service](const httplib::Request& req, httplib::Response& res) {
    service.Handle(req, res);
  };
  // Every method and path goes to the one handler; routing, admin endpoints and faults are all
  // decided inside Service::Handle.
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Delete(".*", handler);
  server->Patch(".*", handler);

  // The listener is ours alone. The library's default sets SO_REUSEPORT, which lets a second
  // instance, or any program of the same user, bind the same address and silently take half
  // of the connections. SO_REUSEADDR only allows a restart while old connections linger.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Cleared so that the message below reports the bind's own error; when errno is still 0
  // afterwards it says "cannot bind".
  errno = 0;
  // Port 0 asks the library for any free port and gets it back, negative on failure; any other
  // port is bound as given and printed back unchanged.
  int port = o.port == 0 ? server->bind_to_any_port(o.host) : o.port;
  if (port < 0 || (o.port != 0 && !server->bind_to_port(o.host, o.port))) {
    int err = errno;
    // IPv6 hosts get brackets in messages so the port stays readable, e.g. "[::1]:8080".
    std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
    std::fprintf(stderr, "norvessa-devstack account: cannot listen on %s:%d: %s\n", host.c_str(),
                 o.port,
                 err == EADDRINUSE ? "address already in use"
                 : err != 0        ? std::strerror(err)
                                   : "cannot bind");
    return 1;
  }
  std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  // Printed only after the socket is bound, so a test that waits for this line can connect at
  // once; the flush is needed because standard output to a pipe is block-buffered.
  std::printf("listening %s://%s:%d\n", o.cert.empty() ? "http" : "https", host.c_str(), port);
  std::fflush(stdout);

  // Signals are blocked in every thread and taken here, where stopping the server is safe.
  std::thread waiter([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    // Blocks until SIGTERM or SIGINT arrives. The Service's context is cancelled before
    // server->stop(), and server->stop() makes listen_after_bind below return.
    sigwait(&set, &sig);
    stop();
    server->stop();
  });
  // Runs the accept loop on this thread until the waiter stops the server or listening fails.
  bool ok = server->listen_after_bind();
  if (!ok) kill(getpid(), SIGTERM);  // wakes the waiter
  waiter.join();
  return ok ? 0 : 1;
}

}  // namespace

int RunAccount(int argc, char** argv) {
  Options o;
  // A negative code from ParseArgs means help was printed, so the program exits 0; usage errors
  // exit 2.
  if (int rc = ParseArgs(argc, argv, o); rc != 0) return rc < 0 ? 0 : rc;

  // Blocked before the probe listeners, the server pool and the waiter start, because threads
  // inherit the mask; only the waiter's sigwait then takes these signals.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // With SIGPIPE ignored, a write to a peer that has closed returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // The seed is read before anything listens; an unreadable or invalid file exits 1 with nothing
  // printed on standard output.
  auto seed = account::LoadSeed(o.seed);
  if (!seed) {
    std::fprintf(stderr, "norvessa-devstack account: %s\n", seed.error().message().c_str());
    return 1;
  }
  std::unique_ptr<account::ProbeListeners> probes;
  // The probe listeners start from the seed before it is moved into the Service, and their port
  // line comes before "listening". probes is destroyed only when RunAccount returns, so it
  // outlives Serve.
  if (o.probe_port >= 0) {
    auto started = account::ProbeListeners::Start(*seed, o.probe_port);
    if (!started) {
      std::fprintf(stderr, "norvessa-devstack account: %s\n", started.error().message().c_str());
      return 1;
    }
    probes = std::move(*started);
    std::printf("probe port %d\n", probes->port());
    std::fflush(stdout);
  }
  // stop cancels stop_ctx, which the Service holds; Serve calls stop on SIGTERM or SIGINT.
  auto [stop_ctx, stop] = WithCancel(Context::Background());
  account::Service service(o.seed, std::move(*seed), stop_ctx);
  // Real-exit mode is set up before serving starts; a device that cannot be opened exits 1.
  if (!o.real_exit.empty()) {
    auto exit = account::RealExit::Open(o.real_exit, o.real_exit_endpoint);
    if (!exit) {
      std::fprintf(stderr, "norvessa-devstack account: %s\n", exit.error().message().c_str());
      return 1;
    }
    service.SetRealExit(*exit);
  }
  // Each --fault is parsed in the order given; a malformed spec or a full fault list is a usage
  // error with exit status 2.
  for (const auto& spec : o.faults) {
    auto f = account::ParseFault(spec);
    if (!f) {
      std::fprintf(stderr, "norvessa-devstack account: %s\n", f.error().message().c_str());
      return 2;
    }
    if (!service.AddFault(std::move(*f))) {
      std::fprintf(stderr, "norvessa-devstack account: too many faults\n");
      return 2;
    }
  }
  return Serve(o, service, stop);
}

}  // namespace norvessa::devstack
