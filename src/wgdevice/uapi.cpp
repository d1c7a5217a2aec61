// The UAPI text protocol: building set requests, parsing answers, one exchange per connection.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/encoding.h"
#include "netaddr/netaddr.h"
#include "wgdevice/wgdevice.h"

namespace norvessa::wgdevice {

namespace {

using Clock = std::chrono::steady_clock;
// The starting capacity of the answer buffer in Exchange. The buffer then doubles (4096, 8192,
// ...) and stops at kMaxAnswer + 1 bytes, so a large answer needs only a few regrowths.
constexpr size_t kAnswerReserve = 4096;

// Wipes all a text ever held, not only what it holds now, and empties it.
void WipeAll(std::string& s) {
  // Setting the size to the capacity brings every byte the buffer owns into the string. The wipe
  // then also reaches bytes that earlier, longer contents left past the current size.
  s.resize(s.capacity());
  encoding::Wipe(s);
  s.clear();
}

// Takes only a whole, non-negative decimal. from_chars must use every character, so "", "12x",
// "+3" and "-3" fail, and so does a value past int64_t range. `key` is used only in the error
// text.
Result<int64_t> Number(std::string_view key, std::string_view v) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0)
    return Fail("uapi: " + std::string(key) + " is not a number");
  return n;
}

// Walks key=value lines up to the final errno; calls `on` for each other pair.
template <class F>
Result<int> Lines(std::string_view text, F&& on) {
  // A text over kMaxAnswer (1 MiB) is refused before any line is read, even if its errno line
  // comes early.
  if (text.size() > kMaxAnswer) return Fail("uapi: answer too long");
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still handled, and the loop ends after it.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Blank lines, including the one that closes an answer, are skipped; only an errno line ends
    // the walk.
    if (line.empty()) continue;
    size_t eq = line.find('=');
    // A line without '=' or with an empty key is an error. An empty value, as in "endpoint=", is
    // passed on.
    if (eq == std::string_view::npos || eq == 0) return Fail("uapi: malformed answer line");
    std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);
    // errno ends the walk at once: nothing after it is read, and the pairs before it have already
    // gone to `on`. For example, "listen_port=51820\nerrno=0\n\n" calls `on` once and returns 0.
    if (k == "errno") {
      auto n = Number(k, v);
      if (!n) return Fail(n.error());
      // Capped so that any value fits an int: errno=5000000000 gives 1048576.
      return int(std::min<int64_t>(*n, 1 << 20));
    }
    if (auto r = on(k, v); !r) return Fail(r.error());
  }
  // Reached when the text runs out with no errno line; an empty text ends here too.
  return Fail("uapi: answer without errno");
}

}  // namespace

// `iface` is used as given; Exchange checks that the resulting path fits in sun_path.
std::string SocketPath(std::string_view iface) {
  return "/var/run/wireguard/" + std::string(iface) + ".sock";
}

Result<DeviceState> ParseGetAnswer(std::string_view text) {
  DeviceState st;
  // Each public_key line opens a new peer, and the peer keys that follow fill in the newest one.
  // listen_port is checked before the peer test, so it sets the device port wherever it appears.
  auto code = Lines(text, [&](std::string_view k, std::string_view v) -> Result<> {
    if (k == "public_key") {
      // The peer count is capped at 4096, which bounds the memory a single answer can take.
      if (st.Peers.size() >= 4096) return Fail("uapi: too many peers");
      st.Peers.emplace_back();
      st.Peers.back().PublicKeyHex = std::string(v);
      return {};
    }
    if (k == "listen_port") {
      auto n = Number(k, v);
      if (!n) return Fail(n.error());
      st.ListenPort = int(std::min<int64_t>(*n, 65535));
      return {};
    }
    if (st.Peers.empty()) return {};  // device keys we do not need (private_key, fwmark)
    PeerState& p = st.Peers.back();
    // Picks the counter that the key names. Other peer keys, such as allowed_ip, are ignored. A
    // counter that fails to parse fails the whole answer.
    int64_t* field = k == "last_handshake_time_sec" ? &p.LastHandshakeSec
                     : k == "rx_bytes"              ? &p.RxBytes
                     : k == "tx_bytes"              ? &p.TxBytes
                                                    : nullptr;
    if (field) {
      auto n = Number(k, v);
      if (!n) return Fail(n.error());
      *field = *n;
    } else if (k == "endpoint") {
      p.Endpoint = std::string(v);
    }
    return {};
  });
  if (!code) return Fail(code.error());
  if (*code != 0) return Fail("uapi: get failed with errno " + std::to_string(*code));
  return st;
}

Result<int> ParseSetAnswer(std::string_view text) {
  // Every pair before errno is accepted and dropped. The errno is returned as it is, zero or not,
  // for the caller to judge.
  return Lines(text, [](std::string_view, std::string_view) -> Result<> { return {}; });
}

std::string SetRequest(const wgconf::Config& cfg, const std::string& endpoint, uint32_t fwmark) {
  // Pieces of text and keys, written once their total size is known: the request is made in
  // one buffer of its final size and no key passes through a temporary text.
  struct Piece {
    std::string_view text;
    const wgconf::Key* key = nullptr;
  };
  // An fwmark of 0 adds no line at all.
  const std::string mark = fwmark != 0 ? "fwmark=" + std::to_string(fwmark) + "\n" : "";
  const std::string keepalive = std::to_string(cfg.Peer.PersistentKeepalive);
  std::string allowed;
  for (const auto& p : cfg.Peer.AllowedIPs)
    allowed += "allowed_ip=" + netaddr::ToString(p.Masked()) + "\n";
  // replace_peers=true comes before public_key, and replace_allowed_ips=true comes before the
  // allowed_ip lines, so the device is left with this one peer and its listed ranges.
  std::vector<Piece> pieces = {{"set=1\nprivate_key="},
                               {{}, &cfg.PrivateKey},
                               {"\n"},
                               {mark},
                               {"replace_peers=true\npublic_key="},
                               {{}, &cfg.Peer.PublicKey},
                               {"\n"}};
  if (cfg.Peer.PresharedKey)
    pieces.insert(pieces.end(), {{"preshared_key="}, {{}, &*cfg.Peer.PresharedKey}, {"\n"}});
  // The final "\n" follows either the allowed_ip lines (each ending in a newline) or
  // "replace_allowed_ips=true\n". Either way the request ends with the blank line that Exchange
  // needs.
  pieces.insert(pieces.end(), {{"endpoint="},
                               {endpoint},
                               {"\npersistent_keepalive_interval="},
                               {keepalive},
                               {"\nreplace_allowed_ips=true\n"},
                               {allowed},
                               {"\n"}});
  size_t size = 0;
  // A key counts as two hex digits per byte (a 32-byte key is 64 characters). reserve(size)
  // therefore holds the whole request, and appending never moves a partly written key into a new
  // buffer.
  for (const auto& p : pieces) size += p.key ? 2 * p.key->bytes().size() : p.text.size();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string r;
  r.reserve(size);
  for (const auto& p : pieces) {
    if (!p.key) {
      r.append(p.text);
      continue;
    }
    // Lower-case hex, high nibble first: byte 0xa7 becomes "a7".
    for (uint8_t b : p.key->bytes()) {
      r += kDigits[b >> 4];
      r += kDigits[b & 15];
    }
  }
  return r;
}

Result<std::string> Exchange(std::string_view iface, std::string_view request,
                             std::chrono::milliseconds timeout) {
  // A single deadline covers the send, every wait and every read.
  const auto deadline = Clock::now() + timeout;
  const std::string path = SocketPath(iface);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte must stay free for the terminating NUL. addr is zeroed, so the memcpy leaves that NUL
  // in place.
  if (path.size() >= sizeof addr.sun_path) return Fail("uapi: socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The socket is non-blocking, so send and recv never block. All waiting happens in `wait`, which
  // is bounded by the deadline.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::Wrap("uapi: socket", SystemError(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Fail(Error::Wrap("uapi: connect " + path, SystemError(errno)));

  auto wait = [&](short ev) -> Result<> {
    // Rounds up, so time left under a millisecond still waits 1 ms instead of counting as a
    // timeout.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Fail("uapi: " + std::string(errors::IOTimeout().message()));
    pollfd p{fd, ev, 0};
    // A poll cut short by a signal is not an error, and neither is a poll that timed out. The
    // caller's loop tries again, and the next wait reports the deadline once it has passed.
    if (::poll(&p, 1, int(left)) < 0 && errno != EINTR) return Fail(SystemError(errno));
    return {};
  };
  while (!request.empty()) {
    // With MSG_NOSIGNAL, a closed peer gives an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n > 0) {
      request.remove_prefix(size_t(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return Fail(Error::Wrap("uapi: send", SystemError(errno)));
    } else if (auto r = wait(POLLOUT); !r) {
      return Fail(r.error());
    }
  }
  // A get answer names the private key: it is read straight into one buffer, which is wiped
  // whenever it has to grow and on every way out but success.
  std::string answer;
  answer.reserve(kAnswerReserve);
  struct Wiper {
    std::string& s;
    bool keep = false;
    ~Wiper() {
      if (!keep) WipeAll(s);
    }
  } wiper{answer};
  // Reading stops only when the text ends with a blank line and holds "errno=". A blank line
  // between peers in a get answer does not end it, and neither does a closed peer.
  while (!(answer.ends_with("\n\n") && answer.find("errno=") != std::string::npos)) {
    // A full buffer is copied into a larger one, and the old one is wiped before it is freed. recv
    // never makes the string reallocate by itself and leave an unwiped copy behind.
    if (answer.size() == answer.capacity()) {
      if (answer.size() >= kMaxAnswer) return Fail("uapi: answer too long");
      std::string bigger;
      // The capacity can reach one byte past kMaxAnswer, so an oversized answer is read far enough
      // to be detected.
      bigger.reserve(std::min(2 * answer.capacity(), kMaxAnswer + 1));
      bigger.append(answer);
      WipeAll(answer);
      answer.swap(bigger);
    }
    const size_t at = answer.size();
    // Exposes all the spare room to recv, then cuts the size back to the bytes that actually
    // arrived. A negative n counts as zero bytes.
    answer.resize(answer.capacity());
    ssize_t n = ::recv(fd, answer.data() + at, answer.size() - at, 0);
    answer.resize(at + size_t(std::max<ssize_t>(n, 0)));
    if (n > 0) {
      if (answer.size() > kMaxAnswer) return Fail("uapi: answer too long");
    } else if (n == 0) {
      break;
    } else if (errno != EAGAIN && errno != EINTR) {
      return Fail(Error::Wrap("uapi: recv", SystemError(errno)));
    } else if (auto r = wait(POLLIN); !r) {
      return Fail(r.error());
    }
  }
  // Only success skips the wipe. From here the caller owns the text and its secrets.
  wiper.keep = true;
  return answer;
}

}  // namespace norvessa::wgdevice
