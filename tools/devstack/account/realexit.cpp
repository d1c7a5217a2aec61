/*
 * Reads a wireguard device's private key over its UAPI socket and derives the X25519 public key
 * from it. Apply then points every seeded server at that device. AddPeer and RemovePeer write UAPI
 * set requests that add or remove client peers. Service::SetRealExit installs an opened exit under
 * the service mutex. Request strings and key buffers that hold secrets are wiped once used.
 */
#include "realexit.h"

#include <openssl/evp.h>

#include "account.h"
#include "core/encoding.h"
#include "wgdevice/wgdevice.h"

namespace norvessa::devstack::account {

namespace {

// Each UAPI exchange waits at most this long for the device to answer.
constexpr auto kTimeout = std::chrono::seconds(2);

// UAPI takes keys as 64 hex digits, so a base64 key must decode to exactly 32 bytes.
Result<std::string> HexOfB64Key(const std::string& b64) {
  auto raw = encoding::Base64Decode(b64);
  if (!raw || raw->size() != 32) return Fail("not a WireGuard key");
  return encoding::HexEncode(*raw);
}

// The request is taken by value so that its copy, which may hold a pre-shared key, can be wiped
// right after it is sent.
Result<> Set(const std::string& iface, std::string request) {
  auto answer = wgdevice::Exchange(iface, request, kTimeout);
  encoding::Wipe(request);
  if (!answer) return Fail(Error::Wrap("real exit " + iface, answer.error()));
  auto code = wgdevice::ParseSetAnswer(*answer);
  if (!code) return Fail(code.error());
  if (*code != 0) return Fail("real exit " + iface + ": errno " + std::to_string(*code));
  return {};
}

}  // namespace

Result<std::shared_ptr<RealExit>> RealExit::Open(std::string iface, std::string endpoint) {
  auto answer = wgdevice::Exchange(iface, "get=1\n\n", kTimeout);
  if (!answer) return Fail(Error::Wrap("real exit " + iface, answer.error()));
  std::string priv_hex;
  size_t at = answer->find("private_key=");
  // "private_key=" is 12 characters, so this takes the 64 hex digits after it; a shorter answer
  // fails the size check below.
  if (at != std::string::npos) priv_hex = answer->substr(at + 12, 64);
  encoding::Wipe(*answer);
  if (priv_hex.size() != 64) return Fail("real exit " + iface + " has no private key set");
  uint8_t priv[32];
  // Each pair of hex digits becomes one byte, for example "ff" gives 255.
  for (int i = 0; i < 32; ++i) priv[i] = uint8_t(std::stoi(priv_hex.substr(2 * i, 2), nullptr, 16));
  encoding::Wipe(priv_hex);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
  encoding::Wipe(priv, sizeof priv);
  uint8_t pub[32];
  size_t len = sizeof pub;
  // A null key from a bad private key also ends up here as a failure.
  bool ok = k && EVP_PKEY_get_raw_public_key(k, pub, &len) == 1;
  EVP_PKEY_free(k);
  if (!ok) return Fail("real exit " + iface + ": cannot derive the public key");
  auto x = std::make_shared<RealExit>();
  x->iface_ = std::move(iface);
  x->endpoint_ = std::move(endpoint);
  x->public_key_b64_ = encoding::Base64Encode(std::span<const uint8_t>(pub, 32));
  return x;
}

// Every server gets the same key and endpoint, so any exit a client picks reaches the one device.
void RealExit::Apply(Seed& seed) const {
  for (auto& s : seed.Servers) {
    s.WGPublicKey = public_key_b64_;
    s.Endpoint = endpoint_;
  }
}

Result<> RealExit::AddPeer(const std::string& public_key_b64, const std::string& assigned_ip,
                           const std::vector<uint8_t>& psk) const {
  auto pub = HexOfB64Key(public_key_b64);
  if (!pub) return Fail(pub.error());
  // All zeros clears a key an earlier connect with this public key left.
  std::string psk_hex = psk.size() == 32 ? encoding::HexEncode(psk) : std::string(64, '0');
  // replace_allowed_ips drops any addresses an earlier connect gave this peer, leaving only
  // assigned_ip/32.
  auto r = Set(iface_, "set=1\npublic_key=" + *pub + "\npreshared_key=" + psk_hex +
                           "\nreplace_allowed_ips=true\nallowed_ip=" + assigned_ip + "/32\n\n");
  encoding::Wipe(psk_hex);
  return r;
}

Result<> RealExit::RemovePeer(const std::string& public_key_b64) const {
  auto pub = HexOfB64Key(public_key_b64);
  if (!pub) return Fail(pub.error());
  return Set(iface_, "set=1\npublic_key=" + *pub + "\nremove=true\n\n");
}

// A null exit clears real_exit_ but leaves the seed as the last Apply left it.
void Service::SetRealExit(std::shared_ptr<RealExit> exit) {
  std::lock_guard lock(mu_);
  real_exit_ = std::move(exit);
  if (real_exit_) real_exit_->Apply(seed_);
}

}  // namespace norvessa::devstack::account
