/*
 * Measures TCP connect time to many hosts at once on the caller's thread: Probe and probeOne cut
 * each endpoint down to its host, hand the hosts to a Run and read back one latency per host in
 * input order. Run starts endpoints in batches, resolves names through its Inbox, tries each
 * address with a non-blocking connect and watches the sockets in one net::Loop. Answers from the
 * inbox and socket events both arrive as tags from the loop's wait. The counters in_flight_ and
 * open_, checked against budget_, cap how many endpoints and sockets are live at once.
 */
#include "probe/probe.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <unordered_map>

#include "probe/net.h"
#include "probe/resolver.h"

namespace norvessa::probe {
namespace {

using Clock = std::chrono::steady_clock;

// Connects started between two looks at the finished ones: a connect's measured time includes
// at most one batch of starts.
constexpr int kStartBatch = 32;

// One event loop that probes every endpoint. Each endpoint moves
//   queued -> (resolving ->) connecting -> done
// and is done exactly once, through finish(). Endpoints start in input order and all have the
// same time limit, so `started_` is ordered by deadline and the earliest one is at its front.
class Run {
 public:
  Run(const Context& ctx, std::vector<std::string> hosts, Clock::duration timeout, uint16_t port)
      : ctx_(ctx), timeout_(timeout), port_(port), entries_(hosts.size()) {
    for (size_t i = 0; i < hosts.size(); ++i) entries_[i].host = std::move(hosts[i]);
  }

  // Closes the inbox first, so lookup threads still running deliver nothing more, then closes
  // every socket still open.
  ~Run() {
    inbox_->Close();
    for (auto& e : entries_) close_fd(e);
  }

  // A loop that could not register the context's event, or a context already done, gives all -1. A
  // context tag or a failed wait ends the run at once, and unfinished endpoints keep -1.
  std::vector<int64_t> Go() {
    if (!loop_.ok() || ctx_.Done()) return latencies();
    budget_ = net::socketBudget();
    admit();
    std::vector<uint64_t> ready;
    while (done_ < entries_.size()) {
      ready.clear();
      if (!loop_.wait(wait_ms(), ready)) break;
      for (uint64_t tag : ready) {
        if (tag == net::Loop::kCtxTag) return latencies();
        if (tag == net::Loop::kWakeTag) {
          on_answers();
        } else {
          on_socket(tag);
        }
      }
      expire();
      admit();
    }
    return latencies();
  }

 private:
  enum class State { kQueued, kResolving, kConnecting, kDone };
  struct Entry {
    std::string host;
    State state = State::kQueued;
    Clock::time_point start, deadline;
    std::vector<Address> addrs;
    // Index of the next address connect_next tries; a starved attempt does not advance it, so that
    // address is tried again.
    size_t next_addr = 0;
    net::Handle fd = net::kNone;
    int64_t latency = -1;
  };

  // Zero while more endpoints may start; otherwise the time to the earliest live deadline, or -1
  // (no limit) when nothing started is unfinished. Example: 1.2 ms left gives 2.
  int wait_ms() {
    if (next_ < entries_.size() && in_flight_ < budget_) return 0;
    while (!started_.empty() && entries_[started_.front()].state == State::kDone) {
      started_.pop_front();
    }
    if (started_.empty()) return -1;
    auto left = entries_[started_.front()].deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up, so the loop never wakes just before a deadline and spins.
    return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  // Starts a batch of queued endpoints while descriptors are left, and retries endpoints that
  // found none when they tried.
  void admit() {
    // Starved endpoints go first, one per socket free under the budget; one that expired meanwhile
    // is done, not connecting, and is skipped.
    while (!starved_.empty() && open_ < budget_) {
      size_t i = starved_.front();
      starved_.pop_front();
      if (entries_[i].state == State::kConnecting) connect_next(i);
    }
    // New starts count against budget_ through in_flight_: with the budget lowered to 5 and 5
    // endpoints in flight, none starts.
    for (int n = 0; n < kStartBatch && next_ < entries_.size() && in_flight_ < budget_; ++n) {
      start(next_++);
    }
  }

  void start(size_t i) {
    Entry& e = entries_[i];
    // The deadline is set before any lookup, so resolution counts against the limit, and pushing
    // in start order keeps started_ sorted by deadline.
    e.start = Clock::now();
    e.deadline = e.start + timeout_;
    started_.push_back(i);
    ++in_flight_;
    if (e.host.empty()) return finish(i, -1);
    if (net::numericAddresses(e.host, port_, e.addrs)) {
      e.state = State::kConnecting;
      return connect_next(i);
    }
    e.state = State::kResolving;
    // Servers that share a host name wait for one lookup.
    auto [it, first] = waiting_.try_emplace(e.host);
    it->second.push_back(i);
    // Only the host's first entry asks; on_answers maps the answer back to the host through that
    // entry's index.
    if (first) resolveAsync(inbox_, i, e.host, port_);
  }

  void on_answers() {
    for (auto& a : inbox_->Take()) {
      // One answer serves every entry waiting on that name; an answer whose host has no waiting
      // list is skipped.
      auto node = waiting_.extract(entries_[a.index].host);
      if (node.empty()) continue;
      for (size_t i : node.mapped()) {
        Entry& e = entries_[i];
        // An entry that expired while the lookup ran is already done.
        if (e.state != State::kResolving) continue;
        if (a.addrs.empty()) {
          finish(i, -1);
          continue;
        }
        e.addrs = a.addrs;
        e.state = State::kConnecting;
        connect_next(i);
      }
    }
  }

  // Tries the endpoint's addresses in turn until a connect is under way or has finished.
  void connect_next(size_t i) {
    Entry& e = entries_[i];
    while (e.next_addr < e.addrs.size()) {
      net::Handle fd = net::kNone;
      net::Start st = net::startConnect(e.addrs[e.next_addr], fd);
      // Out of sockets while others are held: lower budget_ to the sockets held now, for the rest
      // of the run, and retry from admit. With none held, the error counts as a failed address.
      if (st == net::Start::kOutOfSockets && open_ > 0) {
        budget_ = open_;  // others hold sockets; wait for one of them to finish
        starved_.push_back(i);
        return;
      }
      ++e.next_addr;
      if (fd == net::kNone) continue;
      e.fd = fd;
      ++open_;
      if (st == net::Start::kConnected) return finish(i, elapsed_ms(e));
      // watch refuses once the loop's set is full; the socket is then closed and the next address
      // tried.
      if (loop_.watch(fd, i)) return;
      close_fd(e);
    }
    finish(i, -1);
  }

  void on_socket(size_t i) {
    Entry& e = entries_[i];
    // Tags for an entry finished earlier in the same round, or waiting in starved_, are ignored.
    if (e.state != State::kConnecting || e.fd == net::kNone) return;
    // SO_ERROR of zero means the connect opened; a failed one moves to the next address under the
    // same deadline.
    if (net::connected(e.fd)) return finish(i, elapsed_ms(e));
    close_fd(e);
    connect_next(i);
  }

  void expire() {
    auto now = Clock::now();
    for (size_t i : started_) {
      // started_ is in deadline order, so the first deadline still ahead ends the scan.
      if (entries_[i].deadline > now) break;
      if (entries_[i].state != State::kDone) finish(i, -1);
    }
  }

  static int64_t elapsed_ms(const Entry& e) {
    // Truncates: 7.9 ms reads 7.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - e.start).count();
  }

  void finish(size_t i, int64_t latency) {
    Entry& e = entries_[i];
    close_fd(e);
    e.latency = latency;
    e.state = State::kDone;
    e.addrs = {};
    ++done_;
    --in_flight_;
  }

  void close_fd(Entry& e) {
    if (e.fd == net::kNone) return;
    loop_.close(e.fd);
    e.fd = net::kNone;
    --open_;
  }

  std::vector<int64_t> latencies() const {
    std::vector<int64_t> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.latency);
    return out;
  }

  const Context& ctx_;
  Clock::duration timeout_;
  uint16_t port_;
  std::vector<Entry> entries_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  // Declared after inbox_, so the inbox exists when the loop takes its wake.
  net::Loop loop_{ctx_, inbox_->wake()};
  // Replaced by net::socketBudget() in Go; connect_next may lower it.
  long budget_ = 1;
  long in_flight_ = 0;
  long open_ = 0;
  size_t next_ = 0;
  size_t done_ = 0;
  // Started entries in start order; wait_ms drops finished ones from the front.
  std::deque<size_t> started_;
  std::deque<size_t> starved_;
  std::unordered_map<std::string, std::vector<size_t>> waiting_;  // host -> resolving entries
};

Clock::duration effective(std::chrono::milliseconds timeout) {
  return timeout.count() <= 0 ? Clock::duration(kDefaultTimeout) : Clock::duration(timeout);
}

}  // namespace

// Traced: "[::1]:443" and "[::1]" give "::1"; "::1" stays whole, since the text before its last
// colon holds another colon; "example.com:443" gives "example.com". A stray bracket returns the
// text whole. The part after the colon is not checked as a port.
std::string hostOf(std::string_view endpoint) {
  auto whole = [&] {
    // A bracketed literal without a port is still that literal.
    if (endpoint.size() > 2 && endpoint.front() == '[' && endpoint.back() == ']' &&
        endpoint.find_first_of("[]", 1) == endpoint.size() - 1) {
      return std::string(endpoint.substr(1, endpoint.size() - 2));
    }
    return std::string(endpoint);
  };
  if (!endpoint.empty() && endpoint.front() == '[') {
    size_t close = endpoint.find(']');
    if (close == std::string_view::npos || close + 1 >= endpoint.size() ||
        endpoint[close + 1] != ':') {
      return whole();
    }
    std::string_view host = endpoint.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos ||
        endpoint.find_first_of("[]", close + 1) != std::string_view::npos) {
      return whole();
    }
    return std::string(host);
  }
  size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return whole();
  std::string_view host = endpoint.substr(0, colon);
  if (host.find(':') != std::string_view::npos ||
      endpoint.find_first_of("[]") != std::string_view::npos) {
    return whole();
  }
  return std::string(host);
}

std::vector<Result> Probe(const Context& ctx, const std::vector<api::ServerEntry>& servers,
                          std::chrono::milliseconds timeout, uint16_t port) {
  std::vector<std::string> hosts;
  hosts.reserve(servers.size());
  for (const auto& s : servers) hosts.push_back(hostOf(s.Endpoint));
  std::vector<int64_t> latency = Run(ctx, std::move(hosts), effective(timeout), port).Go();

  std::vector<Result> out;
  out.reserve(servers.size());
  for (size_t i = 0; i < servers.size(); ++i) out.push_back(Result{servers[i], latency[i]});
  rank(out);
  return out;
}

void rank(std::vector<Result>& results) {
  std::stable_sort(results.begin(), results.end(), [](const Result& a, const Result& b) {
    // Exactly one negative: a comes first only when b is the negative one. Both negative compare
    // equal, so the stable sort keeps their input order.
    if ((a.LatencyMs < 0) != (b.LatencyMs < 0)) return b.LatencyMs < 0;
    return a.LatencyMs >= 0 && a.LatencyMs < b.LatencyMs;
  });
}

int64_t probeOne(const Context& ctx, std::string_view endpoint, std::chrono::milliseconds timeout,
                 uint16_t port) {
  // A one-entry run, so Go's result always has element 0.
  return Run(ctx, {hostOf(endpoint)}, effective(timeout), port).Go()[0];
}

}  // namespace norvessa::probe
