/*
 * Runs the two on-demand leak tests on top of the platform resolver and connect in net, and turns
 * every outcome into a result record with a leak flag and one sentence for the user. LookupHost
 * wraps net::resolveAll, and on failure builds an error whose payload is the DNSError and whose
 * text names the host. CheckDNS reads that payload through isNXDomain to tell a blocked canary
 * from any other lookup failure. CheckIPv6 bounds net::connectV6 with a derived context, and no
 * state is kept between calls.
 */
#include "leaktest/leaktest.h"

#include <chrono>

#include "leaktest/net.h"

namespace norvessa::leaktest {
namespace {

constexpr std::string_view kReasonBlocked =
    "Canary blocked at the resolver \u2014 DNS protection is working.";
constexpr std::string_view kReasonLookupFailed = "DNS lookup failed: ";
constexpr std::string_view kReasonLeak =
    "Canary domain resolved despite filter being ON \u2014 DNS may be leaking outside the "
    "tunnel.";
constexpr std::string_view kReasonFilterOff =
    "Filter is off \u2014 canary resolved as expected. Toggle filter on to verify blocking "
    "works.";
constexpr std::string_view kReasonV6Unreachable =
    "IPv6 unreachable \u2014 IPv6 stack is not bypassing the tunnel.";
constexpr std::string_view kReasonV6Leak =
    "IPv6 connect succeeded \u2014 your IPv6 traffic is bypassing the tunnel.";

constexpr auto kIPv6Limit = std::chrono::seconds(3);

// Fills in the payload's Name and, for a missing name, replaces the resolver's own text with "no
// such host", so the message reads the same on every platform.
Error lookup_error(std::string_view name, DNSError d) {
  d.Name = std::string(name);
  if (d.IsNotFound) d.Err = "no such host";
  std::string text = "lookup " + d.Name + ": " + d.Err;
  return Error::WithPayload(std::move(text), std::move(d));
}

}  // namespace

Result<std::vector<std::string>> LookupHost(std::string_view name) {
  std::vector<std::string> out;
  DNSError d;
  if (!net::resolveAll(std::string(name), out, d)) return Fail(lookup_error(name, std::move(d)));
  return out;
}

DNSLeakResult CheckDNS(const Context& /*ctx*/, bool filterEnabled, std::string_view canary) {
  DNSLeakResult r;
  r.FilterEnabled = filterEnabled;
  auto addrs = LookupHost(canary);
  if (!addrs) {
    // An NXDOMAIN means the filter blocked the canary. Any other failure, such as a timeout or no
    // network, is reported with the leak flag left false, since nothing resolved.
    r.Reason = isNXDomain(addrs.error())
                   ? std::string(kReasonBlocked)
                   : std::string(kReasonLookupFailed) + addrs.error().message();
    return r;
  }
  r.ResolvedIPs = std::move(*addrs);
  // A resolved canary is a leak only when the filter was on; with it off, the addresses are still
  // reported.
  r.Leak = filterEnabled;
  r.Reason = filterEnabled ? kReasonLeak : kReasonFilterOff;
  return r;
}

IPv6LeakResult CheckIPv6(const Context& ctx, std::string_view target, uint16_t port) {
  // The 3-second limit stacks on ctx, so whichever ends first bounds the connect.
  auto [limited, cancel] = WithTimeout(ctx, kIPv6Limit);
  bool open = net::connectV6(limited, target, port);
  cancel();
  if (!open) return {false, std::string(kReasonV6Unreachable)};
  return {true, std::string(kReasonV6Leak)};
}

bool isNXDomain(const Error& err) {
  // The typed payload wins over the text; the text match covers errors built without a DNSError.
  if (const DNSError* d = err.as<DNSError>()) return d->IsNotFound;
  const std::string& text = err.message();
  return text.find("no such host") != std::string::npos ||
         text.find("NXDOMAIN") != std::string::npos;
}

}  // namespace norvessa::leaktest
