// The client's connect leaves no key in freed memory: the tunnel manager's Connect against the
// devstack's account and tunnel stand-ins (processes of their own), with every block freed
// meanwhile kept aside and searched afterwards for the keys the tunnel service received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "api/api.h"
#include "freed_memory.h"
#include "svcapi/svcapi.h"
#include "svcclient/svcclient.h"
#include "testutil/devstack.h"
#include "tunnel/tunnel.h"

namespace norvessa {
namespace {

using ::testing::IsEmpty;

// The hook itself: a secret freed without wiping is found, one wiped first is not.
TEST(FreedMemory, FindsWhatWasFreedUnwipedOnly) {
  const std::string secret = "a secret that is 48 characters long, more or les";
  freed::Hold();
  {
    std::string kept(secret.data(), secret.size());
    std::string wiped(secret.data(), secret.size());
    encoding::Wipe(wiped);
  }
  freed::StopHolding();
  auto hits = freed::Find({{"secret", secret}});
  freed::Release();
  EXPECT_EQ(hits.size(), 1u);
}

TEST(ClientSecrets, ConnectLeavesNoKeyInFreedMemory) {
  testutil::Devstack stack;
  auto ctx = Context::Background();
  auto client = api::Client::New(stack.origin(), /*devMode=*/true, nullptr);
  ASSERT_TRUE(client->Login(ctx, "demo@norvessa.test", "norvessa-demo"));
  auto manager = tunnel::New(client, std::make_shared<svcclient::Client>(stack.socket()));

  freed::Hold();
  auto connected = manager->Connect(ctx, "de-fra-1");
  freed::StopHolding();
  const size_t held = freed::Held();

  // Learnt only now, from the stand-in, so that nothing the test does itself is searched.
  auto sent = stack.TunnelAdmin({{"cmd", "last_connect"}})["accepted"];
  std::vector<freed::Needle> needles;
  if (connected && sent.is_object()) {
    svcapi::ConnectRequest req;
    req.WGConf = sent["wg_conf"];
    req.PrivateKey = sent["private_key"];
    req.EndpointIP = sent["endpoint_ip"];
    req.KillSwitch = sent["kill_switch"];
    req.TunnelName = sent["tunnel_name"];
    req.PresharedKeyHex = sent.value("preshared_key_hex", "");
    needles = freed::KeyNeedles("private key", req.PrivateKey);
    auto psk = freed::HexKeyNeedles("pre-shared key", req.PresharedKeyHex);
    needles.insert(needles.end(), psk.begin(), psk.end());
    // What the frame carried: the payload's base64 around the configuration's key line.
    const std::string payload(svcapi::EncodePayload(req)->view());
    needles.push_back(freed::Base64Window("the frame's base64 payload", payload, req.PrivateKey));
  }
  auto hits = freed::Find(needles);
  freed::Release();

  ASSERT_TRUE(connected) << connected.error().message();
  ASSERT_EQ(needles.size(), 6u) << "the stand-in did not record the request with its key";
  EXPECT_FALSE(needles.back().bytes.empty());
  EXPECT_FALSE(freed::Overflowed());
  EXPECT_GT(held, 100u) << "the hook kept almost nothing: is free() replaced?";
  EXPECT_THAT(hits, IsEmpty());
  EXPECT_TRUE(manager->Disconnect(ctx));
}

}  // namespace
}  // namespace norvessa
