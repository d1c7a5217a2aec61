// norvessa-devstack tunnel: the command line of the tunnel-service stand-in.
#include "tunnel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devstack.h"

namespace norvessa::devstack {

namespace {

// Printed to stdout for --help and appended to stderr after most usage errors.
constexpr const char* kUsage = R"(usage: norvessa-devstack tunnel --socket PATH [options]
       norvessa-devstack tunnel --socket PATH --admin 'JSON'

Serves the tunnel-service frame protocol on the Unix socket PATH with a simulated tunnel:
"connect" brings it up (address from the configuration's Address, else 10.64.0.2; byte counters
that grow while it is up), "status" reports it, "disconnect" takes it down, "ping" answers with
the version and uptime. Connect requests with an empty or malformed configuration (no
[Interface] or [Peer] section, no PrivateKey line), a private_key that is not 32 bytes of
standard base64 or a preshared_key_hex that is not 64 hex digits are refused with "error" and
"error_code". Prints "listening PATH" when ready; SIGTERM or SIGINT stops it and removes the
sockets. A stale socket file at PATH is replaced; a live one or a non-socket file is an error.

The Windows build (norvessa-devtunnel.exe) serves the named pipe given by --pipe NAME (or
--socket NAME), e.g. \\.\pipe\Norvessa, open to the current user only; its admin channel is the
pipe NAME.admin, and Ctrl+C or closing the console stops it. --mode does not apply there.

options:
  --mode 0600|0660     permissions of the socket PATH (default 0600)
  --version TEXT       service_version in ping answers (default "devstack")
  --fault MODE         start in a fault mode (below)
  --message TEXT       refuse: the error text       --code TEXT   refuse: the error_code
  --delay-ms N         answer N ms late              --kinds a,b   faults apply to these kinds only
  --admin JSON         send one admin command to the service at PATH, print its reply, exit

fault modes: none, refuse (answer with error/error_code), hang (read the request, never
answer), close (read the request, close without answering), busy (accept nothing; a full
backlog makes connect() fail with EAGAIN), raw_payload (the answer's payload as a raw JSON
object instead of base64), empty (an answer with neither payload nor error), lost (answered as
usual, but a connect's tunnel is lost at once).

admin channel: the socket PATH.admin (mode 0600), one JSON command per connection and line,
one JSON reply line ({"ok":true,...} or {"ok":false,"error":"..."}):
  {"cmd":"fault","mode":"refuse","message":"...","code":"...","delay_ms":0,"kinds":["connect"],
   "carry_out":false}      carry_out (refuse, hang, close): the request is carried out first
  {"cmd":"drop"}           the tunnel goes down, as if the service lost it
  {"cmd":"health","health":"stale","dns_overridden":true,"captive_portal":true}
                           the tunnel's health as status reports it ("ok", "stale", "offline";
                           a connect starts at "ok"; captive_portal: what the service found)
  {"cmd":"last_connect"}   {"accepted":<last connect request that brought the tunnel up>,
                           "received":<last connect request, refused or not>} (null when none)
  {"cmd":"stats"}          {"requests":{"<kind>":count,...},"connected":bool,"fault":{...}}
)";

// Collects the flags; fault is validated and passed to Service unchanged, and admin is sent only
// when has_admin is set.
struct Options {
  tunnel::ServeOptions serve;
  std::string version = "devstack";
  tunnel::Fault fault;
  std::string admin;
  bool has_admin = false;
};

// Skips empty pieces, so "a,,b," gives ["a","b"] and an empty string gives no kinds, which means
// all kinds.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// 0 on success, 1 for --help (exit 0), 2 for a usage error.
int ParseArgs(int argc, char** argv, Options& o) {
  // Every option except --help takes a value, so a value is required before the option name is
  // even looked up.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") return std::fputs(kUsage, stdout), 1;
    if (i + 1 >= argc) return std::fprintf(stderr, "%s: missing value\n%s", a.c_str(), kUsage), 2;
    std::string v = argv[++i];
    char* end = nullptr;
    // --pipe and --socket fill the same field; the platform's Serve decides whether it names a
    // socket or a pipe.
    if (a == "--socket" || a == "--pipe") {
      o.serve.socket = v;
    } else if (a == "--mode") {
      // Read as octal, so "0600" and "600" both give 0600. An empty value parses as 0 and fails
      // the check.
      o.serve.mode = unsigned(std::strtoul(v.c_str(), &end, 8));
      if (*end || (o.serve.mode != 0600 && o.serve.mode != 0660))
        return std::fprintf(stderr, "--mode: want 0600 or 0660\n"), 2;
    } else if (a == "--version") {
      o.version = v;
    } else if (a == "--fault") {
      o.fault.mode = v;
    } else if (a == "--message") {
      o.fault.message = v;
    } else if (a == "--code") {
      o.fault.code = v;
    } else if (a == "--delay-ms") {
      o.fault.delay_ms = std::strtoll(v.c_str(), &end, 10);
      // strtoll of an empty string leaves end at the terminator, so emptiness needs its own check.
      // Negative numbers pass here and are rejected by ValidateFault.
      if (*end || v.empty()) return std::fprintf(stderr, "--delay-ms: want a number\n"), 2;
    } else if (a == "--kinds") {
      o.fault.kinds = SplitComma(v);
    } else if (a == "--admin") {
      o.admin = v;
      o.has_admin = true;
    } else {
      return std::fprintf(stderr, "unknown option %s\n%s", a.c_str(), kUsage), 2;
    }
  }
  if (o.serve.socket.empty()) return std::fprintf(stderr, "--socket is required\n%s", kUsage), 2;
  // Runs in admin mode too, so bad fault flags fail even when only an admin command is sent.
  if (auto r = tunnel::ValidateFault(o.fault); !r)
    return std::fprintf(stderr, "--fault: %s\n", r.error().message().c_str()), 2;
  return 0;
}

}  // namespace

int RunTunnel(int argc, char** argv) {
  Options o;
  // The --help return of 1 becomes exit status 0, and usage errors keep 2.
  if (int rc = ParseArgs(argc, argv, o); rc != 0) return rc == 1 ? 0 : rc;
  if (o.has_admin) {
    // The admin command goes to the running service's admin endpoint derived from the same
    // --socket value, and its reply line is printed as is.
    auto reply = tunnel::SendAdmin(o.serve.socket, o.admin);
    if (!reply) {
      std::fprintf(stderr, "norvessa-devstack tunnel: %s\n", reply.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", reply->c_str());
    return 0;
  }

  // The service must outlive Serve, which uses it until a stop signal arrives.
  tunnel::Service svc(o.version, o.fault);
  return tunnel::Serve(o.serve, svc);
}

}  // namespace norvessa::devstack
