/*
 * Tests the parsing of the device's key=value answers and the building of a set request. In a get
 * answer, keys before the first public_key describe the interface, each public_key opens a new
 * peer that the following counters belong to, and an errno line must be present. The set request
 * is compared byte for byte with one built from a configuration that went through wgconf::Parse
 * and Reconcile.
 */
#include <gtest/gtest.h>

#include "wgdevice/wgdevice.h"

namespace norvessa::wgdevice {
namespace {

TEST(Uapi, ReadsPeersFromAGetAnswer) {
  const std::string answer =
      "private_key=" + std::string(64, 'a') +
      "\nlisten_port=51820\nfwmark=51870\npublic_key=" + std::string(64, 'b') +
      "\npreshared_key=" + std::string(64, '0') +
      "\nprotocol_version=1\nendpoint=198.18.0.1:51820\nlast_handshake_time_sec=1797362471\n"
      "last_handshake_time_nsec=216381719\ntx_bytes=212\nrx_bytes=188\n"
      "persistent_keepalive_interval=0\nallowed_ip=0.0.0.0/0\npublic_key=" +
      std::string(64, 'c') + "\nrx_bytes=5\nerrno=0\n\n";
  // The second rx_bytes follows its own public_key, so it lands in Peers[1] and leaves the first
  // peer's count alone.
  auto st = ParseGetAnswer(answer);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->ListenPort, 51820);
  ASSERT_EQ(st->Peers.size(), 2u);
  EXPECT_EQ(st->Peers[0].PublicKeyHex, std::string(64, 'b'));
  EXPECT_EQ(st->Peers[0].Endpoint, "198.18.0.1:51820");
  EXPECT_EQ(st->Peers[0].LastHandshakeSec, 1797362471);
  EXPECT_EQ(st->Peers[0].TxBytes, 212);
  EXPECT_EQ(st->Peers[0].RxBytes, 188);
  EXPECT_EQ(st->Peers[1].RxBytes, 5);
}

TEST(Uapi, RefusesMalformedAnswers) {
  // Each text is refused as a whole: errno must be present and zero, and counters must be
  // non-negative decimal numbers that fit.
  const char* bad[] = {
      "",                                                            // no errno
      "listen_port=1\n\n",                                           // no errno
      "errno=1\n\n",                                                 // the device said no
      "public_key=aa\nrx_bytes=-1\nerrno=0\n",                       // negative counter
      "public_key=aa\nrx_bytes=1x\nerrno=0\n",                       // junk counter
      "public_key=aa\nrx_bytes=99999999999999999999999\nerrno=0\n",  // overflow
      "garbage\nerrno=0\n",                                          // not key=value
      "=x\nerrno=0\n",                                               // empty key
      "errno=\n",                                                    // empty errno
  };
  for (const char* text : bad) EXPECT_FALSE(ParseGetAnswer(text)) << text;
  // A set answer yields its errno as a number, nonzero included; text with no errno line is
  // refused.
  EXPECT_EQ(*ParseSetAnswer("errno=0\n\n"), 0);
  EXPECT_EQ(*ParseSetAnswer("errno=22\n\n"), 22);
  EXPECT_FALSE(ParseSetAnswer("ok\n\n"));
}

TEST(Uapi, SetRequestCarriesHexKeysAndReplacesPeers) {
  const std::string conf =
      "[Interface]\nPrivateKey = AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\nAddress = "
      "10.0.0.2/32\n[Peer]\nPublicKey = AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\n"
      "AllowedIPs = 10.1.2.3/8, ::/0\nEndpoint = 198.18.0.1:51820\nPersistentKeepalive = 25\n";
  auto cfg = wgconf::Parse(conf);
  ASSERT_TRUE(cfg);
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "03";
  ASSERT_TRUE(wgconf::Reconcile(*cfg, "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=", hex));
  // Keys leave as hex digits, not base64, and the private key comes before fwmark and
  // replace_peers.
  std::string want = "set=1\nprivate_key=";
  for (int i = 0; i < 32; ++i) want += "01";
  want += "\nfwmark=51870\nreplace_peers=true\npublic_key=";
  for (int i = 0; i < 32; ++i) want += "02";
  want += "\npreshared_key=" + hex +
          "\nendpoint=198.18.0.1:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips="
          "true\nallowed_ip=10.0.0.0/8\nallowed_ip=::/0\n\n";
  EXPECT_EQ(SetRequest(*cfg, "198.18.0.1:51820", 51870), want);
}

}  // namespace
}  // namespace norvessa::wgdevice
