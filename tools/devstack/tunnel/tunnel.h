// The tunnel-service stand-in: a simulated tunnel behind the frame protocol, fault modes for
// tests and the admin channel that sets them. Private to norvessa-devstack.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "svcapi/svcapi.h"

namespace norvessa::devstack::tunnel {

// How the service misbehaves, for the kinds listed (all kinds when `kinds` is empty).
struct Fault {
  std::string mode = "none";  // none refuse hang close busy raw_payload empty lost
  std::string message;        // refuse: the "error" text
  std::string code;           // refuse: the "error_code" text, may be empty
  int64_t delay_ms = 0;       // wait this long before answering (any mode)
  // refuse, hang, close: the request is carried out first (a connect brings the tunnel up), as
  // by a service whose answer is lost on its way.
  bool carry_out = false;
  std::vector<std::string> kinds;
  static constexpr auto JsonFields() {
    return std::tuple{
        json::F("mode", &Fault::mode),           json::F("message", &Fault::message),
        json::F("code", &Fault::code),           json::F("delay_ms", &Fault::delay_ms),
        json::F("carry_out", &Fault::carry_out), json::F("kinds", &Fault::kinds)};
  }
  bool Applies(std::string_view kind) const;
};

// Checks a fault's fields; an unknown mode, a refusal without a message or carry_out with a mode
// that answers is an error.
Result<> ValidateFault(Fault& f);

// What to do with one request.
struct Answer {
  enum Action { kReply, kHang, kClose } action = kReply;
  json::Value body;  // the Response frame's JSON when action is kReply
  int64_t delay_ms = 0;
};

// The simulated tunnel and the request handling. Thread-safe.
class Service {
 public:
  explicit Service(std::string version, Fault fault);
  ~Service();

  // Answers one request frame's body; a body that is no Envelope gets a "bad_request" error.
  Answer HandleFrame(std::string_view body);
  // One admin command line in, one JSON reply line out (without the newline).
  std::string Admin(std::string_view line);
  // Whether new connections are to be turned away as busy.
  bool Busy() const;
  // Called with Busy() on every fault change, before the admin command is answered, so a test
  // that turned busy on sees it take effect by the time its command returns.
  void OnBusyChange(std::function<void(bool)> fn) { on_busy_ = std::move(fn); }
  // Called after every fault change, so the accept loop re-checks. Both are set before the
  // server serves anything.
  void OnChange(std::function<void()> fn) { on_change_ = std::move(fn); }

 private:
  struct Tunnel {
    bool up = false;
    std::string assigned_ip;
    std::string endpoint;
    bool kill_switch = false;
    std::chrono::steady_clock::time_point since;
    int64_t since_unix = 0;
    std::string health = "ok";  // what the admin channel's "health" made it
    bool dns_overridden = false;
    bool captive_portal = false;
  };

  Answer handle(const svcapi::Envelope& env);
  json::Value dispatch(const svcapi::Envelope& env);
  json::Value connect(const svcapi::ConnectRequest& req);
  svcapi::StatusResponse status() const;  // under mu_
  void record(std::optional<svcapi::ConnectRequest>& slot, const svcapi::ConnectRequest& req);

  const std::string version_;
  const std::chrono::steady_clock::time_point started_;
  mutable std::mutex mu_;
  Fault fault_;
  Tunnel tunnel_;
  std::optional<svcapi::ConnectRequest> accepted_, received_;
  std::map<std::string, int64_t> counts_;
  std::function<void(bool)> on_busy_;
  std::function<void()> on_change_;
};

// Why a WireGuard configuration or the keys beside it would be refused; nullopt when fine.
struct Refusal {
  std::string message;
  std::string code;
};
std::optional<Refusal> CheckConnectRequest(const svcapi::ConnectRequest& req);

// One accepted connection, as the platform's server hands it to the request handling.
class Conn : public svcapi::Reader, public svcapi::Writer {
 public:
  // Reads and writes still pending at `deadline` fail with "i/o timeout"; all fail once the
  // service stops.
  virtual void SetDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Waits `ms`, or less when the service stops; true when it stopped.
  virtual bool StopWithin(int64_t ms) = 0;
  // Reads and drops whatever comes until the peer goes away or the service stops.
  virtual void HoldOpen() = 0;
};

// One request frame in, one answer (or the fault's behaviour) out.
void ServeRequest(Conn& c, Service& svc);
// One admin command line in, one reply line out.
void ServeAdmin(Conn& c, Service& svc);

// The service's endpoint: a Unix socket path, or on Windows a pipe name (\\.\pipe\...).
struct ServeOptions {
  std::string socket;
  unsigned mode = 0600;  // of a Unix socket; a pipe is open to the current user only
};
// Serves until SIGTERM or SIGINT (Windows: Ctrl+C or the console closing), then removes both
// endpoints. Returns the process exit status.
int Serve(const ServeOptions& opts, Service& svc);

// Sends one admin command to a running service and returns its reply line.
Result<std::string> SendAdmin(const std::string& socket, std::string_view line);

std::string AdminPath(const std::string& socket);

}  // namespace norvessa::devstack::tunnel
