// The UAPI exchanges whose answers name the private key: a reading of the device, and a
// forced handshake (see Rehandshake in wgdevice.h).
#include <sys/random.h>

#include <array>
#include <cerrno>

#include "core/encoding.h"
#include "wgdevice/wgdevice.h"

namespace norvessa::wgdevice {

namespace {

constexpr std::string_view kPrivateKey = "private_key=";
constexpr size_t kHexKey = 64;

// Wipes all a text ever held, not only what it holds now.
void WipeAll(std::string& s) {
  s.resize(s.capacity());
  encoding::Wipe(s);
  s.clear();
}

struct Wiped {
  std::string text;
  ~Wiped() { WipeAll(text); }
};

bool IsHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A clamped X25519 key nobody will ever use, as lower-case hex, written into `out`.
Result<> AppendThrowawayKey(std::string& out) {
  std::array<uint8_t, 32> k{};
  size_t got = 0;
  while (got < k.size()) {
    ssize_t n = ::getrandom(k.data() + got, k.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      encoding::Wipe(k.data(), k.size());
      return Fail(Error::Wrap("uapi: random key", SystemError(errno)));
    }
    got += size_t(n);
  }
  k[0] &= 248;
  k[31] = uint8_t((k[31] & 127) | 64);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t b : k) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  encoding::Wipe(k.data(), k.size());
  return {};
}

Result<> Set(std::string_view iface, std::string_view request, std::chrono::milliseconds timeout) {
  auto answer = Exchange(iface, request, timeout);
  if (!answer) return Fail(answer.error());
  auto code = ParseSetAnswer(*answer);
  if (!code) return Fail(code.error());
  if (*code != 0) return Fail("uapi: the device answered errno " + std::to_string(*code));
  return {};
}

}  // namespace

Result<DeviceState> Get(std::string_view iface, std::chrono::milliseconds timeout) {
  Wiped got;
  {
    auto answer = Exchange(iface, "get=1\n\n", timeout);
    if (!answer) return Fail(answer.error());
    got.text = std::move(*answer);
  }
  return ParseGetAnswer(got.text);
}

Result<> Rehandshake(std::string_view iface, const HandshakeTarget& peer,
                     std::chrono::milliseconds timeout) {
  Wiped got;
  {
    auto answer = Exchange(iface, "get=1\n\n", timeout);
    if (!answer) return Fail(answer.error());
    got.text = std::move(*answer);
  }
  const size_t at = got.text.find(kPrivateKey);
  if (at != 0 && (at == std::string::npos || got.text[at - 1] != '\n'))
    return Fail("uapi: the device has no private key");
  const std::string_view key = std::string_view(got.text).substr(at + kPrivateKey.size(), kHexKey);
  if (key.size() != kHexKey || !IsHex(key))
    return Fail("uapi: the device's private key is malformed");

  // On: a throwaway key, then the device's own (every session expires with each change), the
  // endpoint again, and the keepalive that starts the handshake. Then the interval as it was.
  const int on = peer.PersistentKeepalive > 0 ? peer.PersistentKeepalive : 1;
  const std::string tail =
      "\npublic_key=" + peer.PublicKeyHex + "\nendpoint=" + peer.Endpoint +
      "\npersistent_keepalive_interval=0\npersistent_keepalive_interval=" + std::to_string(on) +
      "\n\n";
  Wiped req;
  req.text.reserve(6 + 2 * (kPrivateKey.size() + kHexKey + 1) + tail.size());
  req.text += "set=1\n";
  req.text += kPrivateKey;
  if (auto r = AppendThrowawayKey(req.text); !r) return r;
  req.text += '\n';
  req.text += kPrivateKey;
  req.text += key;
  req.text += tail;
  auto done = Set(iface, req.text, timeout);
  if (!done) {
    // Whatever the device took of the request, its own key goes back.
    Wiped restore;
    restore.text.reserve(6 + kPrivateKey.size() + kHexKey + 2);
    restore.text += "set=1\n";
    restore.text += kPrivateKey;
    restore.text += key;
    restore.text += "\n\n";
    (void)Set(iface, restore.text, timeout);
    return done;
  }
  if (peer.PersistentKeepalive == 0) {
    return Set(iface,
               "set=1\npublic_key=" + peer.PublicKeyHex + "\npersistent_keepalive_interval=0\n\n",
               timeout);
  }
  return {};
}

}  // namespace norvessa::wgdevice
