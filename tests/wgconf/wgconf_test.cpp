/*
 * Tests the configuration parser, the reconciliation of a parsed configuration with a request's
 * key fields, and the prefix helpers they use. Conf builds a valid two-section text and lets each
 * test splice extra lines into the interface or the peer section, so most cases differ from an
 * accepted text by one line. Refusals are checked by their Refusal code, not by message text.
 * Reconcile is always run on a configuration that Parse accepted, since it works on the parsed
 * value.
 */
#include "wgconf/wgconf.h"

#include <gtest/gtest.h>

#include "core/encoding.h"

namespace norvessa::wgconf {
namespace {

// Keys: 32 bytes of 0x01 / 0x02 / 0x03.
const std::string kPriv = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kPub = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
const std::string kPsk = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
// Sixty-four hex digits, the form a request's preshared key takes; used where the request must
// disagree with the configuration's own PresharedKey line.
const std::string kPskHex(64, '0');

// Extras are appended at the end of their section, so a key in iface_extra follows MTU and a key
// in peer_extra follows Endpoint; cases that need a section without some required line build their
// text by hand instead.
std::string Conf(std::string iface_extra = "", std::string peer_extra = "") {
  return "[Interface]\nPrivateKey = " + kPriv +
         "\nAddress = 10.64.0.2/32, fd00::2/128\nDNS = 10.64.0.1, search.test\nMTU = 1380\n" +
         iface_extra + "\n[Peer]\nPublicKey = " + kPub +
         "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 198.18.0.1:51820\n" + peer_extra;
}

TEST(WgConf, ParsesTheAccountServicesConfiguration) {
  auto c = Parse(Conf("# a comment\n", "PersistentKeepalive = 25\nPresharedKey = " + kPsk + "\n"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->PrivateKey.bytes()[0], 1);
  EXPECT_EQ(c->Peer.PublicKey.bytes()[31], 2);
  ASSERT_TRUE(c->Peer.PresharedKey);
  EXPECT_EQ(c->Peer.PresharedKey->bytes()[5], 3);
  ASSERT_EQ(c->Addresses.size(), 2u);
  EXPECT_EQ(netaddr::ToString(c->Addresses[0]), "10.64.0.2/32");
  EXPECT_EQ(netaddr::ToString(c->Addresses[1]), "fd00::2/128");
  EXPECT_EQ(c->DNS, (std::vector<std::string>{"10.64.0.1", "search.test"}));
  EXPECT_EQ(c->MTU, 1380);
  ASSERT_EQ(c->Peer.AllowedIPs.size(), 2u);
  EXPECT_TRUE(c->Peer.AllowedIPs[0].IsDefault());
  EXPECT_EQ(c->Peer.Endpoint->host, "198.18.0.1");
  EXPECT_EQ(c->Peer.Endpoint->port, 51820);
  EXPECT_EQ(c->Peer.PersistentKeepalive, 25);
}

TEST(WgConf, AcceptsCaseAndSpacingVariantsAndRepeatedLists) {
  // Section and key names in any case, CRLF line ends, leading spaces and no spaces around = are
  // all accepted; Address and AllowedIPs may repeat, and their lists add up.
  std::string text = "[interface]\r\n  privatekey=" + kPriv +
                     "\r\nAddress=10.0.0.2/24\nAddress = 10.0.0.3\n[PEER]\npublickey = " + kPub +
                     "\nallowedips = 10.0.0.0/24\nAllowedIPs = 10.1.0.0/16\nEndpoint = "
                     "[2001:2::1]:51820\nPersistentKeepalive = off\n";
  auto c = Parse(text);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Addresses.size(), 2u);
  EXPECT_EQ(netaddr::ToString(c->Addresses[1]), "10.0.0.3/32");
  EXPECT_EQ(c->Peer.AllowedIPs.size(), 2u);
  EXPECT_EQ(c->Peer.Endpoint->host, "2001:2::1");
  // The word off is accepted for keepalive and reads as 0.
  EXPECT_EQ(c->Peer.PersistentKeepalive, 0);
}

struct RefusalCase {
  const char* name;
  std::string text;
  std::string_view code;
};

TEST(WgConf, RefusesWithACode) {
  const std::string peer = "\n[Peer]\nPublicKey = " + kPub + "\nEndpoint = 198.18.0.1:51820\n";
  // In "short private key" this text is cut after 30 characters: 12 for the header line and 13 for
  // "PrivateKey = ", leaving 5 characters of key and no Address line; the case still expects
  // kCodeBadKey, so the bad key is the refusal reported.
  const std::string iface = "[Interface]\nPrivateKey = " + kPriv + "\nAddress = 10.0.0.2/32\n";
  // In "mtu too small", the MTU = 1380 line is cut at the offset where Conf() has it, which is the
  // same offset in the longer text because iface_extra comes after MTU; only MTU = 100 is left, so
  // the refusal is a bad value, not a duplicate.
  const RefusalCase cases[] = {
      {"PreUp", Conf("PreUp = touch /tmp/x\n"), kCodeForbiddenKey},
      {"PostUp", Conf("PostUp = rm -rf /\n"), kCodeForbiddenKey},
      {"PreDown", Conf("", "PreDown = id\n"), kCodeForbiddenKey},
      {"PostDown lower case", Conf("postdown = id\n"), kCodeForbiddenKey},
      {"SaveConfig", Conf("SaveConfig = true\n"), kCodeForbiddenKey},
      {"Table", Conf("Table = off\n"), kCodeForbiddenKey},
      {"unknown interface key", Conf("ListenPort = 51820\n"), kCodeUnknownKey},
      {"FwMark", Conf("FwMark = 0x10\n"), kCodeUnknownKey},
      {"unknown peer key", Conf("", "Foo = bar\n"), kCodeUnknownKey},
      {"unknown section", Conf() + "[Other]\n", kCodeUnknownKey},
      {"second interface", Conf() + "[Interface]\n", kCodeDuplicate},
      {"second peer", Conf() + "[Peer]\nPublicKey = " + kPub + "\n", kCodeDuplicate},
      {"PrivateKey twice", Conf("PrivateKey = " + kPriv + "\n"), kCodeDuplicate},
      {"no peer", iface, kCodeMissing},
      {"no interface", peer, kCodeMissing},
      {"no private key", "[Interface]\nAddress = 10.0.0.2/32\n" + peer, kCodeMissing},
      {"no address", "[Interface]\nPrivateKey = " + kPriv + "\n" + peer, kCodeMissing},
      {"no public key", iface + "[Peer]\nEndpoint = 198.18.0.1:51820\n", kCodeMissing},
      {"no endpoint", iface + "[Peer]\nPublicKey = " + kPub + "\n", kCodeMissing},
      {"key outside a section", "PrivateKey = " + kPriv + "\n" + iface + peer, kCodeSyntax},
      {"line without =", Conf("Address\n"), kCodeSyntax},
      {"short private key", iface.substr(0, 30) + "\n" + peer, kCodeBadKey},
      {"private key not base64", Conf().replace(Conf().find(kPriv), 44, std::string(44, '!')),
       kCodeBadKey},
      {"public key 33 bytes",
       iface + "[Peer]\nPublicKey = AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgIC\n", kCodeBadKey},
      {"bad psk", Conf("", "PresharedKey = abc\n"), kCodeBadKey},
      {"bad address", Conf("Address = 10.0.0.300/32\n"), kCodeBadAddress},
      {"prefix too long", Conf("Address = 10.0.0.1/33\n"), kCodeBadAddress},
      {"v6 prefix too long", Conf("Address = fd00::1/129\n"), kCodeBadAddress},
      {"empty address", Conf("Address = ,\n"), kCodeBadAddress},
      {"bad allowed ip", Conf("", "AllowedIPs = 10.0.0.0/24, nonsense\n"), kCodeBadAddress},
      {"endpoint without port", iface + "[Peer]\nPublicKey = " + kPub + "\nEndpoint = 198.18.0.1\n",
       kCodeBadAddress},
      {"endpoint port 0", iface + "[Peer]\nPublicKey = " + kPub + "\nEndpoint = 198.18.0.1:0\n",
       kCodeBadAddress},
      {"endpoint bare v6", iface + "[Peer]\nPublicKey = " + kPub + "\nEndpoint = 2001:2::1:51820\n",
       kCodeBadAddress},
      {"endpoint shell text", iface + "[Peer]\nPublicKey = " + kPub + "\nEndpoint = $(id):1\n",
       kCodeBadAddress},
      {"mtu too small", Conf("MTU = 100\n").replace(Conf().find("MTU = 1380\n"), 11, ""),
       kCodeBadValue},
      {"mtu not a number", Conf().replace(Conf().find("1380"), 4, "big"), kCodeBadValue},
      {"dns junk", Conf("DNS = ;rm\n"), kCodeBadValue},
      {"keepalive junk", Conf("", "PersistentKeepalive = -1\n"), kCodeBadValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.text);
    ASSERT_FALSE(r);
    // as<Refusal>() gives null for an error that is not a Refusal, and the next assertion then
    // prints the message.
    const Refusal* ref = r.error().as<Refusal>();
    ASSERT_NE(ref, nullptr) << r.error().message();
    EXPECT_EQ(ref->code, c.code) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("configuration refused: ")) << r.error().message();
    // A refusal never quotes a key.
    EXPECT_EQ(r.error().message().find(kPriv.substr(0, 20)), std::string::npos);
  }
}

TEST(WgConf, ReconcilesTheRequestsKeyFields) {
  // psk_b64 and psk_hex hold the same 32 bytes, once as base64 for a PresharedKey line and once as
  // the hex digits a request carries.
  const std::string psk_b64 = encoding::Base64Encode(std::string(32, '\x03'));
  // The replace swaps the whole 64-character string for 32 copies of "03", so psk_hex is 64
  // digits, the hex of the bytes psk_b64 encodes.
  const std::string psk_hex = std::string(64, '0').replace(0, 64, [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "03";
    return s;
  }());
  struct Case {
    const char* name;
    std::string conf;
    std::string priv;
    std::string psk;
    std::string_view code;  // empty: accepted
  } cases[] = {
      {"matching key, no psk", Conf(), kPriv, "", ""},
      {"psk from the request", Conf(), kPriv, psk_hex, ""},
      {"psk agrees with the line", Conf("", "PresharedKey = " + psk_b64 + "\n"), kPriv, psk_hex,
       ""},
      {"other private key", Conf(), kPub, "", kCodePrivateKeyMismatch},
      {"private key malformed", Conf(), "nope", "", kCodeBadKey},
      {"psk upper case", Conf(), kPriv, std::string(64, 'A'), kCodeBadPresharedKey},
      {"psk 63 digits", Conf(), kPriv, std::string(63, '0'), kCodeBadPresharedKey},
      {"psk not hex", Conf(), kPriv, std::string(64, 'g'), kCodeBadPresharedKey},
      {"psk contradicts the line", Conf("", "PresharedKey = " + psk_b64 + "\n"), kPriv, kPskHex,
       kCodePresharedKeyMismatch},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Parse(c.conf);
    ASSERT_TRUE(cfg) << cfg.error().message();
    // The request's private key must match the PrivateKey line, and a request psk must be 64
    // lower-case hex digits that either fill in or agree with the peer's PresharedKey.
    auto r = Reconcile(*cfg, c.priv, c.psk);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // In "psk from the request" the text has no PresharedKey line, so this shows that Reconcile
      // stores the request's psk in the configuration, and that Hex() gives back its exact digits.
      if (!c.psk.empty()) {
        ASSERT_TRUE(cfg->Peer.PresharedKey);
        EXPECT_EQ(cfg->Peer.PresharedKey->Hex(), c.psk);
      }
    } else {
      ASSERT_FALSE(r);
      ASSERT_NE(r.error().as<Refusal>(), nullptr);
      EXPECT_EQ(r.error().as<Refusal>()->code, c.code) << r.error().message();
    }
  }
}

TEST(NetAddr, PrefixesRoundTripAndMask) {
  struct {
    const char* in;
    const char* out;
    const char* masked;
  } cases[] = {
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3", "10.1.2.3/32", "10.1.2.3/32"},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0"},
      {"2001:2::1/48", "2001:2::1/48", "2001:2::/48"},
      {"fd00::abcd/126", "fd00::abcd/126", "fd00::abcc/126"},
  };
  for (auto& c : cases) {
    auto p = netaddr::ParsePrefix(c.in);
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(netaddr::ToString(*p), c.out);
    // ToString keeps host bits as written; Masked clears every bit past the prefix, so in
    // fd00::abcd/126 the last digit d (1101) loses its low two bits and becomes c.
    EXPECT_EQ(netaddr::ToString(p->Masked()), c.masked);
  }
  // Refused: empty parts, a sign or junk in the length, a three-part v4 address, a non-hex v6
  // digit, a length with leading zeros and a space before the slash.
  for (const char* bad : {"", "/", "10.0.0.1/", "10.0.0.1/-1", "10.0.0.1/1x", "1.2.3", "::g",
                          "10.0.0.1/0032", "10.0.0.1 /8"}) {
    EXPECT_FALSE(netaddr::ParsePrefix(bad)) << bad;
  }
}

}  // namespace
}  // namespace norvessa::wgconf
