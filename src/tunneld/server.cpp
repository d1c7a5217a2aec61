// The service socket: who may connect, one exchange per connection, bounded and deadlined.
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/buildinfo.h"
#include "core/connection_count.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/socket_stream.h"
#include "core/thread.h"
#include "core/unix_listener.h"
#include "tunneld/tunneld.h"
#include "wgconf/wgconf.h"

namespace norvessa::tunneld {

namespace {

using Clock = std::chrono::steady_clock;
namespace S = svcapi;
constexpr int kBacklog = 64;

std::string ErrorAnswer(std::string message, std::string_view code) {
  return json::Marshal(S::Response{S::kProtoVersion, std::move(message), std::string(code), {}});
}

std::string ErrorAnswer(const Error& e, std::string_view fallback_code) {
  std::string code(fallback_code);
  if (auto* r = e.as<wgconf::Refusal>()) code = r->code;
  if (auto* c = e.as<Coded>()) code = c->code;
  return ErrorAnswer(e.message(), code);
}

template <class T>
std::string PayloadAnswer(const T& rec) {
  return json::Marshal(S::Response{S::kProtoVersion, "", "", *S::EncodePayload(rec)});
}

std::string BadRequest(const Error& e) {
  return ErrorAnswer("bad request: " + e.message(), kCodeBadRequest);
}

// The service protocol over an accepted connection; the accept loop closes the socket. The
// frame's 4-byte header has to come within a short limit; once it is in, the body has the
// longer one. A caller that connects and stays silent is gone after the short one.
class FdStream final : public S::Reader, public S::Writer {
 public:
  FdStream(int fd, Clock::duration header_limit, Clock::duration body_limit)
      : s_(fd), body_limit_(body_limit) {
    s_.SetDeadline(Clock::now() + header_limit);
  }
  void SetDeadline(Clock::time_point d) { s_.SetDeadline(d); }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = s_.Read(buf);
    if (n && got_ < kHeader && (got_ += *n) >= kHeader) s_.SetDeadline(Clock::now() + body_limit_);
    return n;
  }
  Result<> Write(std::span<const uint8_t> buf) override { return s_.Write(buf); }

 private:
  static constexpr size_t kHeader = 4;
  SocketStream s_;
  const Clock::duration body_limit_;
  size_t got_ = 0;
};

struct Caller {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
  std::vector<gid_t> groups;
};

Result<Caller> PeerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return Fail(Error::Wrap("SO_PEERCRED", SystemError(errno)));
  Caller c{cred.uid, cred.gid, cred.pid, {}};
  // The peer's supplementary groups as they were at connect time, not as /proc shows them now.
  std::vector<gid_t> groups(64);
  for (int i = 0; i < 4; ++i) {
    len = socklen_t(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      c.groups = std::move(groups);
      return c;
    }
    if (errno != ERANGE) return Fail(Error::Wrap("SO_PEERGROUPS", SystemError(errno)));
    groups.resize(len / sizeof(gid_t) + 1);
  }
  return Fail("SO_PEERGROUPS: too many groups");
}

bool Allowed(const Caller& c, std::optional<gid_t> group) {
  if (c.uid == 0) return true;
  if (!group) return false;
  if (c.gid == *group) return true;
  return std::find(c.groups.begin(), c.groups.end(), *group) != c.groups.end();
}

std::optional<gid_t> LookupGroup(const std::string& name) {
  if (name.empty()) return std::nullopt;
  group g{}, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) != 0 || !found)
    return std::nullopt;
  return found->gr_gid;
}

// Connections being served per caller uid. Root is not limited per uid (only by the total);
// any other caller gets at most max_per_caller at a time, so that one member of the group
// holding idle connections cannot take every slot from the program's own calls.
class CallerSlots {
 public:
  explicit CallerSlots(int max) : max_(max) {}
  bool TryTake(uid_t uid) {
    if (uid == 0) return true;
    std::lock_guard lock(mu_);
    int& n = taken_[uid];
    if (n >= max_) {
      if (!warned_.contains(uid)) {
        warned_.insert(uid);
        log::Warn("caller at its connection limit; further connections closed",
                  {{"uid", std::to_string(uid)}, {"limit", std::to_string(max_)}});
      }
      return false;
    }
    ++n;
    return true;
  }
  void Give(uid_t uid) {
    if (uid == 0) return;
    std::lock_guard lock(mu_);
    if (--taken_[uid] <= 0) {
      taken_.erase(uid);
      warned_.erase(uid);
    }
  }

 private:
  const int max_;
  std::mutex mu_;
  std::map<uid_t, int> taken_;
  std::set<uid_t> warned_;
};

// Reads one request, with a short limit for its header and the longer one for its body, and
// answers it. The caller has been checked.
void ServeConnection(int fd, Controller& c, Clock::time_point started) {
  FdStream s(fd, c.options().header_deadline, c.options().read_deadline);
  auto body = S::ReadFrameBody(s);
  std::string answer;
  if (!body) {
    const Error& e = body.error();
    if (e.is(errors::EndOfStream()) || e.is(errors::IOTimeout()) || e.is(errors::UnexpectedEOF()))
      return;                // nobody to answer, or a client that went silent
    answer = BadRequest(e);  // a header no frame can follow: say so, then close
  } else {
    // The caller was let in by its peer credentials; its uid is what the kill switch lets
    // reach the account service (0, the strictest reading, if it cannot be read again).
    auto caller = PeerOf(fd);
    answer = HandleFrame(c, *body, started, caller ? caller->uid : 0);
    encoding::Wipe(*body);
  }
  s.SetDeadline(Clock::now() + c.options().read_deadline);
  (void)S::WriteFrameBody(s, answer);
}

}  // namespace

std::string HandleFrame(Controller& c, std::string_view body, Clock::time_point started,
                        uint32_t caller_uid) {
  S::Envelope env;
  if (auto r = json::Unmarshal(body, env); !r) {
    encoding::Wipe(env.Payload.data);
    return BadRequest(S::UnmarshalError(r.error()));
  }
  struct Wiper {
    std::vector<uint8_t>& d;
    ~Wiper() { encoding::Wipe(d); }
  } wipe{env.Payload.data};
  if (env.ProtoVersion != S::kProtoVersion) {
    return ErrorAnswer("unsupported protocol version " + std::to_string(env.ProtoVersion),
                       kCodeBadRequest);
  }
  const auto payload = std::span<const uint8_t>(env.Payload.data);
  if (env.Kind == S::kKindPing) {
    auto up = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
    return PayloadAnswer(S::PingResponse{buildinfo::Version(), up.count()});
  }
  if (env.Kind == S::kKindStatus) return PayloadAnswer(c.Status());
  if (env.Kind == S::kKindConnect) {
    S::ConnectRequest req;
    auto r = S::DecodePayload(payload, req);
    std::string answer;
    if (!r) {
      answer = BadRequest(r.error());
    } else {
      auto res = c.Connect(req, caller_uid);
      answer = res ? PayloadAnswer(*res) : ErrorAnswer(res.error(), kCodeDevice);
    }
    S::WipeSecrets(req);
    return answer;
  }
  if (env.Kind == S::kKindDisconnect) {
    S::DisconnectRequest req;
    if (auto r = S::DecodePayload(payload, req); !r) return BadRequest(r.error());
    auto res = c.Disconnect(req);
    return res ? PayloadAnswer(S::DisconnectResponse{}) : ErrorAnswer(res.error(), kCodeRouting);
  }
  return ErrorAnswer("unknown request kind \"" + env.Kind + "\"", kCodeUnknownKind);
}

int Serve(Controller& c) {
  const Options& o = c.options();
  const auto started = Clock::now();
  auto fail = [](const std::string& what) {
    log::Error("tunnel service cannot start", {{"err", what}});
    return 1;
  };
  if (!UnixAddress(o.socket)) return fail("socket path is empty or too long");

  if (auto r = c.RemoveLeftovers(); !r)
    log::Warn("leftovers not all removed", {{"err", r.error().message()}});

  const std::optional<gid_t> group = LookupGroup(o.group);
  const unsigned mode = o.socket_mode >= 0 ? unsigned(o.socket_mode) : group ? 0660 : 0600;
  auto listener = ListenUnix(o.socket, mode, kBacklog, group);
  if (!listener) return fail(listener.error().message());
  if (listener->group_error)
    log::Warn("could not give the socket to the group",
              {{"group", o.group}, {"err", listener->group_error->message()}});
  const int lfd = listener->fd;

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  const int sig_fd = ::signalfd(-1, &sigs, SFD_CLOEXEC);
  char mode_text[16];
  std::snprintf(mode_text, sizeof mode_text, "%04o", mode);
  log::Info("listening", {{"socket", o.socket},
                          {"mode", mode_text},
                          {"group", group ? o.group : "(none)"},
                          {"iface", o.iface},
                          {"version", buildinfo::Version()}});

  ConnectionCount tracker;
  CallerSlots slots(o.max_per_caller);
  for (;;) {
    const bool full = tracker.active() >= o.max_connections;
    // When full, wake now and then to look again; accepting pauses meanwhile.
    pollfd p[2] = {{sig_fd, POLLIN, 0}, {lfd, short(full ? 0 : POLLIN), 0}};
    if (::poll(p, 2, full ? 50 : -1) < 0 && errno != EINTR) break;
    if (p[0].revents) {
      signalfd_siginfo si{};
      (void)!::read(sig_fd, &si, sizeof si);
      log::Info("stopping", {{"signal", si.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"}});
      break;
    }
    if (!(p[1].revents & POLLIN)) continue;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Who is calling is known at once; refusals are closed here, before they take a slot.
    auto caller = PeerOf(fd);
    if (!caller || !Allowed(*caller, group)) {
      log::Warn("caller refused", {{"uid", caller ? std::to_string(caller->uid) : "?"},
                                   {"pid", caller ? std::to_string(caller->pid) : "?"},
                                   {"err", caller ? "not root or in the service's group"
                                                  : caller.error().message()}});
      ::close(fd);
      continue;
    }
    const uid_t uid = caller->uid;
    if (!slots.TryTake(uid)) {
      ::close(fd);
      continue;
    }
    if (!tracker.TryStart(o.max_connections)) {
      slots.Give(uid);
      ::close(fd);
      continue;
    }
    StartDetached([fd, uid, &c, started, &tracker, &slots] {
      ServeConnection(fd, c, started);
      ::close(fd);
      slots.Give(uid);
      tracker.Done();
    });
  }
  ::close(lfd);
  ::unlink(o.socket.c_str());
  c.Shutdown();
  tracker.WaitIdle();
  ::close(sig_fd);
  return 0;
}

}  // namespace norvessa::tunneld
