// Real-exit mode of the account stand-in: its exits are one real wireguard-go peer (in a test
// namespace), configured over that device's UAPI socket. Connects add the device's key and
// address as a peer (with the derived pre-shared key once the post-quantum exchange is
// finished; none for a classic connect), disconnects remove it, and every server's key and
// endpoint are those of the real device.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace norvessa::devstack::account {

struct Seed;

class RealExit {
 public:
  // `iface` names the exit's wireguard-go; `endpoint` is the host:port clients reach it on.
  static Result<std::shared_ptr<RealExit>> Open(std::string iface, std::string endpoint);

  // Points every server of the seed at the real device.
  void Apply(Seed& seed) const;
  Result<> AddPeer(const std::string& public_key_b64, const std::string& assigned_ip,
                   const std::vector<uint8_t>& psk) const;
  Result<> RemovePeer(const std::string& public_key_b64) const;

 private:
  std::string iface_, endpoint_, public_key_b64_;
};

}  // namespace norvessa::devstack::account
