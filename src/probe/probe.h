// File: probe/probe.h
//
// Latency probe of the exit servers: the time to open a TCP connection to each server's
// endpoint host (nothing is sent). Every server is probed at once from one event loop on the
// caller's thread (non-blocking connects under epoll), so servers with IP literals cost
// neither a thread nor a stack each. Host names are looked up all at once, each on a resolver
// thread of the probe's own (servers that share a name share its lookup), so no lookup waits
// behind another, nor behind another probe's. Each server has its own connect limit, name
// resolution included, measured from the moment its probe (its lookup, for a name) starts.
// When the process is short of file descriptors, connects beyond what fits start as earlier
// ones finish. A cancelled context makes every connect not yet finished fail.
//
// Probe never fails: an unreachable server reads -1. Several probes may run at once; none
// keeps state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/records.h"
#include "core/context.h"
#include "core/json.h"

namespace norvessa::probe {

inline constexpr uint16_t kDefaultPort = 443;
inline constexpr std::chrono::milliseconds kDefaultTimeout{3000};

struct Result {
  api::ServerEntry Server;
  // Connect time in whole milliseconds (the fraction dropped); -1 when unreachable.
  int64_t LatencyMs = -1;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("server", &Result::Server),
                      json::F("latency_ms", &Result::LatencyMs)};
  }
};

// One result per server: reachable servers by rising latency, then the unreachable ones;
// equal latencies and the unreachable servers keep their input order. A timeout of 0 or less
// means kDefaultTimeout. `port` is the port probed on every host.
std::vector<Result> Probe(const Context& ctx, const std::vector<api::ServerEntry>& servers,
                          std::chrono::milliseconds timeout, uint16_t port = kDefaultPort);

// Sorts stably: latency 0 or more first, by rising latency; -1 last. The order Probe returns.
void rank(std::vector<Result>& results);

// The connect time to one endpoint's host, or -1.
int64_t probeOne(const Context& ctx, std::string_view endpoint, std::chrono::milliseconds timeout,
                 uint16_t port = kDefaultPort);

// The host of an endpoint: the host part of "host:port" ("[v6]:port" gives v6 without its
// brackets), or the whole text when it does not split that way.
std::string hostOf(std::string_view endpoint);

}  // namespace norvessa::probe
