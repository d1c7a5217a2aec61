// norvessa-tunneld: the privileged tunnel service (run as root by its system unit).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/buildinfo.h"
#include "tunneld/portal.h"
#include "tunneld/tunneld.h"

namespace {

// Printed to standard output for --help, and to standard error after an option it refuses.
constexpr const char* kUsage = R"(usage: norvessa-tunneld [options]
  --socket PATH         the service socket (default /run/norvessa/tunnel.sock)
  --wireguard-go PATH   the wireguard-go binary (default /usr/bin/wireguard-go)
  --interface NAME      the tunnel link's name (default norvessa0)
  --group NAME          the group whose members may connect (default norvessa)
  --socket-mode OCTAL   force the socket's mode (tests)
  --table N             routing table and fwmark for a default route (default 51870)
  --rule-priority N     priority of the first policy rule; the next one is used too (31870)
  --nft PATH            run this nft program for the kill switch (default: nftables' library)
  --dns BACKEND         auto (systemd-resolved when it runs here and the resolver file points
                        to its stub, else resolvconf when installed, else rewrite),
                        resolved, resolvconf, file, none
  --resolv-conf PATH    the resolver file the rewrite replaces (default /etc/resolv.conf)
  --resolved-bus ADDR   the D-Bus address where systemd-resolved is asked (default the system bus)
  --state-dir PATH      where a rewritten resolver file's original is kept, one per network
                        namespace, until the tunnel ends (default /var/lib/norvessa)
  --nft-table NAME      the kill switch's nftables table, family inet (default norvessa)
  --portal-check URL    where the service asks, outside the tunnel, whether a captive portal
                        holds a network on which the tunnel's handshakes do not complete
                        (http:// only; "204 No Content" means none; empty: never asked;
                        default http://norvessa.net/generate_204)
  --header-deadline MS  how long a caller has to send its request's header (default 1000)
  --dev-clock-file PATH development builds only: seconds written in PATH are added to the
                        boot clock, which the service takes for a suspend that long (tests)
Logs logfmt lines on standard error. SIGTERM or SIGINT takes the tunnel down and exits.
)";

// The service holds WireGuard keys: no core file of it or of its children (the limit is
// inherited by wireguard-go), and no reading of its memory by anyone who could not already.
bool KeepMemoryPrivate() {
  const rlimit none{0, 0};
  // Both must succeed; main exits with status 1 before reading any option when either fails.
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && ::setrlimit(RLIMIT_CORE, &none) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!KeepMemoryPrivate()) {
    std::perror("norvessa-tunneld: cannot keep its memory private");
    return 1;
  }
  norvessa::tunneld::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the next argument as this option's value; an option last on the line exits with status
    // 2.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n%s", argv[i], kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    auto number = [&](int base) -> unsigned long {
      const char* v = value();
      char* end = nullptr;
      unsigned long n = std::strtoul(v, &end, base);
      // An empty value or anything left after the digits exits with status 2; argv[i - 1] names
      // the option, since value() has already stepped i onto the value.
      if (!*v || *end) {
        std::fprintf(stderr, "%s: not a number: %s\n", argv[i - 1], v);
        std::exit(2);
      }
      return n;
    };
    if (a == "--socket") {
      o.socket = value();
    } else if (a == "--wireguard-go") {
      o.wireguard_go = value();
    } else if (a == "--interface") {
      o.iface = value();
      // Linux interface names hold at most 15 bytes plus the terminating NUL.
      if (o.iface.empty() || o.iface.size() > 15) {
        std::fprintf(stderr, "--interface: 1 to 15 characters\n");
        return 2;
      }
    } else if (a == "--group") {
      o.group = value();
    } else if (a == "--socket-mode") {
      // Parsed in octal with only the permission bits kept: 4755 becomes 0755.
      o.socket_mode = int(number(8) & 0777);
    } else if (a == "--table") {
      o.table = uint32_t(number(10));
    } else if (a == "--rule-priority") {
      o.rule_priority = uint32_t(number(10));
    } else if (a == "--dns") {
      o.dns_backend = value();
      if (o.dns_backend != "auto" && o.dns_backend != "resolved" && o.dns_backend != "resolvconf" &&
          o.dns_backend != "file" && o.dns_backend != "none") {
        std::fprintf(stderr, "--dns: auto, resolved, resolvconf, file or none\n");
        return 2;
      }
    } else if (a == "--resolv-conf") {
      o.resolv_conf = value();
    } else if (a == "--resolved-bus") {
      o.resolved_bus = value();
    } else if (a == "--state-dir") {
      o.state_dir = value();
    } else if (a == "--nft") {
      o.nft = value();
    } else if (a == "--nft-table") {
      o.nft_table = value();
    } else if (a == "--portal-check") {
      o.portal_check = value();
      if (!o.portal_check.empty()) {
        // Only checked here: the text is kept as given, and an empty value skips the check.
        if (auto t = norvessa::tunneld::ParsePortalUrl(o.portal_check); !t) {
          std::fprintf(stderr, "--portal-check: %s\n", t.error().message().c_str());
          return 2;
        }
      }
    } else if (a == "--header-deadline") {
      o.header_deadline = std::chrono::milliseconds(number(10));
      if (o.header_deadline.count() == 0) {
        std::fprintf(stderr, "--header-deadline: at least 1 ms\n");
        return 2;
      }
    } else if (a == "--dev-clock-file") {
      o.dev_clock_file = value();
      // The value is stored before the build is checked, but a release build exits here anyway.
      if (!norvessa::buildinfo::IsDev()) {
        std::fprintf(stderr, "--dev-clock-file: only development builds take it\n");
        return 2;
      }
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "unknown option %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  // Checked after all options so the default is covered too; 0 is no table, and 253, 254 and 255
  // are the kernel's default, main and local tables.
  if (o.table == 0 || o.table == 253 || o.table == 254 || o.table == 255) {
    std::fprintf(stderr, "--table: pick a table of the service's own\n");
    return 2;
  }
  // Blocked before any thread starts, so every thread inherits the mask and only the
  // server's signalfd sees these.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGPIPE);
  // With SIGPIPE blocked, a write to a closed socket fails with EPIPE instead of ending the
  // process.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  norvessa::tunneld::Controller c(o);
  // Serve's result is the process's exit status.
  return norvessa::tunneld::Serve(c);
}
