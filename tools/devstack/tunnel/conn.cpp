// What the stand-in does with one connection, whichever platform's server accepted it.
#include <string>

#include "core/encoding.h"
#include "tunnel.h"

namespace norvessa::devstack::tunnel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIOLimit = std::chrono::seconds(10);
constexpr size_t kMaxAdminLine = 64 * 1024;

}  // namespace

void ServeRequest(Conn& c, Service& svc) {
  c.SetDeadline(Clock::now() + kIOLimit);
  auto body = svcapi::ReadFrameBody(c);
  if (!body) return;  // no frame, or a header no frame can follow: nothing to answer
  Answer a = svc.HandleFrame(*body);
  encoding::Wipe(*body);
  if (a.delay_ms > 0 && c.StopWithin(a.delay_ms)) return;
  if (a.action == Answer::kHang) return c.HoldOpen();
  if (a.action == Answer::kClose) return;
  c.SetDeadline(Clock::now() + kIOLimit);
  (void)svcapi::WriteFrame(c, a.body);
}

void ServeAdmin(Conn& c, Service& svc) {
  c.SetDeadline(Clock::now() + kIOLimit);
  std::string line;
  uint8_t buf[4096];
  while (line.find('\n') == std::string::npos && line.size() < kMaxAdminLine) {
    auto n = c.Read(buf);
    if (!n || *n == 0) break;
    line.append(reinterpret_cast<char*>(buf), *n);
  }
  line = line.substr(0, line.find('\n'));
  std::string reply = svc.Admin(line) + "\n";
  (void)c.Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  encoding::Wipe(reply);  // may carry the recorded keys
}

}  // namespace norvessa::devstack::tunnel
