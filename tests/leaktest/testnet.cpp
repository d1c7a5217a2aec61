#include "testnet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>

namespace norvessa::testnet {
namespace {

// Appends strerror(errno) to `what` and returns false, so callers can write `return fail(...)`;
// errno must still hold the failing call's code.
bool fail(std::string* err, std::string what) {
  *err = what + ": " + std::strerror(errno);
  return false;
}

// A new network namespace starts with lo down; its flags are read, then written back with up and
// running added.
bool loopback_up() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// Writes `text` to a private file and binds it over `target`.
bool replace_file(const char* target, std::string_view text, std::string* err) {
  char path[] = "/tmp/nv-testnet-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return fail(err, "mkstemp");
  // A short write counts as failure, and the mount is then skipped.
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  ok = ok && mount(path, target, nullptr, MS_BIND, nullptr) == 0;
  // unlink may change errno, and fail reads it, so the mount's error is kept across the call.
  int saved = errno;
  ::unlink(path);  // the bind mount keeps the file alive
  errno = saved;
  return ok || fail(err, std::string("bind ") + target);
}

// ---- the DNS responder ----

constexpr auto kSlowAnswer = std::chrono::milliseconds(400);
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint8_t kNoError = 0, kServFail = 2, kNXDomain = 3;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(std::string& out, uint16_t v) {
  out += char(v >> 8);
  out += char(v & 0xff);
}

// The query's name in lower case and the offset just past its question; 0 when malformed.
size_t parse_question(const uint8_t* msg, size_t len, std::string& name) {
  // The name starts after the 12-byte DNS header; for "\x06canary\x04test\x00" the labels give
  // "canary.test" and the loop stops at the zero byte.
  size_t off = 12;
  while (off < len && msg[off] != 0) {
    size_t label = msg[off];
    // Lengths over 63 are compression pointers or invalid, and a label running to the end leaves
    // no room for the terminator: both are malformed.
    if (label > 63 || off + 1 + label >= len) return 0;
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < label; ++i) name += char(std::tolower(msg[off + 1 + i]));
    off += 1 + label;
  }
  off += 1 + 4;  // the root label, type and class
  return off <= len ? off : 0;
}

// Only a NoError reply to an A or AAAA question gets data (the addresses in testnet.h); any other
// type gets NoError with no answers.
std::string answer(const uint8_t* q, size_t qend, uint8_t rcode, uint16_t type) {
  std::string rdata;
  if (rcode == kNoError && type == kTypeA) {
    rdata.assign("\x7f\x00\x00\x01", 4);
  } else if (rcode == kNoError && type == kTypeAAAA) {
    rdata.assign(15, '\0');
    rdata += '\x01';
  }
  std::string out(reinterpret_cast<const char*>(q), 2);  // id
  // Keeps only the recursion-desired bit of the query's flags.
  out += char(0x80 | (q[2] & 0x01));                     // response, recursion desired as asked
  out += char(0x80 | rcode);                             // recursion available
  // Counts: one question, zero or one answer, no authority or additional records.
  put16(out, 1);
  put16(out, rdata.empty() ? 0 : 1);
  put16(out, 0);
  put16(out, 0);
  out.append(reinterpret_cast<const char*>(q) + 12, qend - 12);
  if (!rdata.empty()) {
    // 0xc00c is a pointer to offset 12, where the copied question's name begins.
    put16(out, 0xc00c);  // the name of the question
    put16(out, type);
    // Class IN, then a 32-bit TTL of 60 seconds written as two halves.
    put16(out, 1);
    put16(out, 0);
    put16(out, 60);
    put16(out, uint16_t(rdata.size()));
    out += rdata;
  }
  return out;
}

void serve(int s) {
  // 512 bytes is the plain UDP DNS message limit.
  uint8_t buf[512];
  for (;;) {
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    // Shorter than a header, failed receives included, are dropped without reply.
    if (n < 12) continue;
    std::string name;
    size_t qend = parse_question(buf, size_t(n), name);
    // Malformed queries and timeout.test get no reply, so the resolver gives up after its timeout.
    if (qend == 0 || name == "timeout.test") continue;
    // The question ends with type then class, so the type sits four bytes before qend.
    uint16_t type = get16(buf + qend - 4);
    bool slow = name.starts_with("slow") && name.ends_with(".test");
    uint8_t rcode = name == "canary.test" || slow ? kNoError
                    : name == "servfail.test"     ? kServFail
                                                  : kNXDomain;
    std::string reply = answer(buf, qend, rcode, type);
    if (slow) {
      // Each slow answer waits on its own, as a slow name server's do: none holds up another.
      std::thread([s, reply, from, flen] {
        std::this_thread::sleep_for(kSlowAnswer);
        sendto(s, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), flen);
      }).detach();
      continue;
    }
    sendto(s, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

bool start_responder(std::string* err) {
  // Binding port 53 needs privilege, which the namespace setup already requires.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail(err, "dns socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(err, "dns bind");
  // Detached: the responder runs until the process exits.
  std::thread(serve, s).detach();
  return true;
}

}  // namespace

bool EnterPrivateNetwork(std::string* err) {
  // unshare moves only the calling thread, so threads started earlier would stay in the host
  // namespaces.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return fail(err, "unshare (needs root)");
  // Without this, the bind mounts below could propagate back to the host's mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail(err, "make mounts private");
  }
  if (!loopback_up()) return fail(err, "bring up lo");
  // One second and one attempt bound a timed-out lookup; hosts resolve from files then DNS only.
  return replace_file("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n",
                      err) &&
         replace_file("/etc/nsswitch.conf", "hosts: files dns\n", err) && start_responder(err);
}

}  // namespace norvessa::testnet
