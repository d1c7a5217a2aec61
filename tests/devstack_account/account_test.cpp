// Drives the real norvessa-devstack account program over loopback HTTP, as far as the client
// and the other tests rely on it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>

#include "api/records.h"
#include "core/encoding.h"
#include "core/json.h"
#include "pqc/pqc.h"
#include "testutil/testutil.h"

namespace norvessa {
namespace {

using namespace std::chrono_literals;
using testutil::Process;

// The devstack program built alongside the tests; each Devstack below runs its account command.
constexpr const char* kProgram = NORVESSA_BINARY_DIR "/bin/norvessa-devstack";
// Seed data holding the accounts, sessions, servers and unreachable addresses these tests rely on.
constexpr const char* kSeed = NORVESSA_SOURCE_DIR "/tools/devstack/seed.json";
// The line each returned tunnel config holds where the client's own private key goes; the connect
// tests check it appears exactly once.
constexpr const char* kPlaceholder =
    "# PrivateKey = <set this on the client; never sent to server>";

// One devstack account service on a free port, stopped when the test ends.
class Devstack {
 public:
  // Port 0 lets the system pick a free port; the service's first output line, read within 10 s,
  // tells which. Without a matching line the test is marked failed and port_ stays 0.
  explicit Devstack(std::vector<std::string> extra = {}, std::string seed = kSeed) {
    std::vector<std::string> argv = {kProgram,      "account", "--listen",
                                     "127.0.0.1:0", "--seed",  seed};
    // Extra arguments such as --fault go after the fixed ones.
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<Process>(argv);
    auto line = proc_->ReadLine(10s);
    std::smatch m;
    static const std::regex kListening("listening http://127\\.0\\.0\\.1:([0-9]+)");
    if (!line || !std::regex_match(*line, m, kListening)) {
      ADD_FAILURE() << "no listening line, got: " << line.value_or("<nothing>");
      return;
    }
    port_ = std::stoi(m[1]);
  }
  Process& proc() { return *proc_; }

  // A fresh client for each call, with five-second connect and read timeouts so a service that
  // stops answering fails the test instead of blocking it.
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(5, 0);
    c.set_connection_timeout(5, 0);
    return c;
  }

  // Signs in and returns the access and refresh tokens.
  std::pair<std::string, std::string> Login(const std::string& email, const std::string& pw) {
    auto res = Client().Post("/v1/auth/login", json::Marshal(api::loginRequest{email, pw}),
                             "application/json");
    // A failed sign-in is recorded but not fatal; the returned tokens are then empty strings.
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    api::tokenPair tp;
    if (res) {
      EXPECT_TRUE(json::Unmarshal(res->body, tp));
    }
    return {tp.AccessToken, tp.RefreshToken};
  }

  // A bearer header is added only for a non-empty token, so "" sends an unauthenticated request;
  // any method other than GET, DELETE or PUT is sent as a POST with a JSON body.
  httplib::Result Call(const std::string& method, const std::string& path, const std::string& token,
                       const std::string& body = "") {
    auto c = Client();
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    if (method == "GET") return c.Get(path.c_str(), h);
    if (method == "DELETE") return c.Delete(path.c_str(), h);
    if (method == "PUT") return c.Put(path.c_str(), h, body, "application/json");
    return c.Post(path.c_str(), h, body, "application/json");
  }

 private:
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

// Decodes the service's JSON error body; with no answer at all it returns an empty one, so code
// comparisons then fail.
api::errorBody ErrorOf(const httplib::Result& res) {
  api::errorBody b;
  if (res) {
    EXPECT_TRUE(json::Unmarshal(res->body, b)) << res->body;
  }
  return b;
}

// 32 random bytes in base64; the refused cases below show that a 31-byte key or text that is not
// base64 is turned away.
std::string NewWGKey() {
  std::string raw(32, '\0');
  for (auto& c : raw) c = static_cast<char>(std::rand());
  return encoding::Base64Encode(raw);
}

TEST(DevstackAccount, LoginOutcomes) {
  Devstack ds;
  // Address matching ignores case; a wrong password gives invalid_credentials even for an
  // unverified address; a missing password, cut-off JSON or an array body gives validation.
  struct Case {
    const char* body;
    int status;
    const char* code;
  } cases[] = {
      {R"({"email":"demo@norvessa.test","password":"norvessa-demo"})", 200, ""},
      {R"({"email":"DEMO@norvessa.test","password":"norvessa-demo"})", 200, ""},
      {R"({"email":"demo@norvessa.test","password":"norvessa-dem"})", 401, "invalid_credentials"},
      {R"({"email":"nobody@norvessa.test","password":"norvessa-demo"})", 401,
       "invalid_credentials"},
      {R"({"email":"unverified@norvessa.test","password":"unverified-pass"})", 403,
       "email_unverified"},
      // A wrong password must not reveal that the address is unverified.
      {R"({"email":"unverified@norvessa.test","password":"wrong"})", 401, "invalid_credentials"},
      {R"({"email":"demo@norvessa.test"})", 400, "validation"},
      {R"({"email":"demo@norvessa.test","password":)", 400, "validation"},
      {R"(["demo@norvessa.test"])", 400, "validation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = ds.Client().Post("/v1/auth/login", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      api::tokenPair tp;
      ASSERT_TRUE(json::Unmarshal(res->body, tp));
      // Tokens are at least 32 characters and differ from each other, and the expiry is a UTC time
      // with whole seconds.
      EXPECT_GE(tp.AccessToken.size(), 32u);
      EXPECT_GE(tp.RefreshToken.size(), 32u);
      EXPECT_NE(tp.AccessToken, tp.RefreshToken);
      EXPECT_TRUE(
          std::regex_match(tp.ExpiresAt.text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    } else {
      EXPECT_EQ(ErrorOf(res).Error, c.code);
      EXPECT_FALSE(ErrorOf(res).Message.empty());
    }
  }
  // Two sign-ins get distinct tokens.
  EXPECT_NE(ds.Login("demo@norvessa.test", "norvessa-demo").first,
            ds.Login("demo@norvessa.test", "norvessa-demo").first);
}

TEST(DevstackAccount, BearerRequiredAndLogoutRevokes) {
  Devstack ds;
  auto [access, refresh] = ds.Login("test@norvessa.test", "test-password");
  const char* paths[] = {"/v1/account/me",
                         "/v1/servers",
                         "/v1/whatismyip",
                         "/v1/account/bandwidth/today",
                         "/v1/account/sessions",
                         "/v1/account/audit",
                         "/v1/account/dns-allowlist",
                         "/v1/account/prefs"};
  for (const char* p : paths) {
    SCOPED_TRACE(p);
    // Every account path needs the access token: no header, a made-up token and the refresh token
    // each get 401 unauthorized.
    for (const std::string& bad : std::vector<std::string>{"", "not-a-token", refresh}) {
      auto res = ds.Call("GET", p, bad);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401);
      EXPECT_EQ(ErrorOf(res).Error, "unauthorized");
    }
    auto res = ds.Call("GET", p, access);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
  }
  auto me = ds.Call("GET", "/v1/account/me", access);
  api::Me m;
  ASSERT_TRUE(json::Unmarshal(me->body, m));
  EXPECT_EQ(m.Email, "test@norvessa.test");
  EXPECT_TRUE(m.EmailVerified);

  // A second session survives the first one's sign-out.
  auto [other, other_refresh] = ds.Login("test@norvessa.test", "test-password");
  // Logout takes the refresh token in the body and ends only that session: its access token stops
  // working while the second session's still does.
  auto out = ds.Client().Post("/v1/auth/logout", R"({"refresh_token":")" + refresh + "\"}",
                              "application/json");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 204);
  EXPECT_EQ(ds.Call("GET", "/v1/account/me", access)->status, 401);
  EXPECT_EQ(ds.Call("GET", "/v1/account/me", other)->status, 200);
  // Signing out twice, or with a token nobody knows, is not an error; without one it is.
  EXPECT_EQ(
      ds.Client()
          .Post("/v1/auth/logout", R"({"refresh_token":")" + refresh + "\"}", "application/json")
          ->status,
      204);
  // An empty object carries no refresh token and is refused as validation.
  auto missing = ds.Client().Post("/v1/auth/logout", "{}", "application/json");
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(ErrorOf(missing).Error, "validation");
}

TEST(DevstackAccount, ServersListShape) {
  Devstack ds;
  auto [access, refresh] = ds.Login("demo@norvessa.test", "norvessa-demo");
  auto res = ds.Call("GET", "/v1/servers", access);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto v = json::Parse(res->body);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->contains("servers"));
  std::vector<api::ServerEntry> servers;
  ASSERT_TRUE(json::FromValue((*v)["servers"], servers));
  // At least 12 servers, each ID unique, spread over at least five countries.
  EXPECT_GE(servers.size(), 12u);
  std::set<std::string> ids, countries;
  bool no_city = false, zero_load = false, v6 = false, no_port = false;
  for (size_t i = 0; i < servers.size(); ++i) {
    const auto& s = servers[i];
    ids.insert(s.ID);
    countries.insert(s.CountryCode);
    EXPECT_EQ(s.CountryCode.size(), 2u) << s.ID;
    // A key that does not decode falls back to an empty vector, so it fails the 32-byte check
    // instead of stopping the loop.
    EXPECT_EQ(encoding::Base64Decode(s.WGPublicKey).value_or(std::vector<uint8_t>{}).size(), 32u);
    // Endpoints stay on loopback, IPv4 or bracketed IPv6.
    EXPECT_TRUE(s.Endpoint.starts_with("127.") || s.Endpoint.starts_with("[::1]")) << s.Endpoint;
    // Empty members are left out, not sent as "" or 0.
    const auto& raw = (*v)["servers"][i];
    EXPECT_EQ(raw.contains("city"), !s.City.empty());
    EXPECT_EQ(raw.contains("load_pct"), s.LoadPct != 0);
    no_city |= s.City.empty();
    zero_load |= s.LoadPct == 0;
    // The seed must also hold a server without a city, one with zero load, an IPv6 endpoint and
    // one without a port, so each of these shapes reaches the client.
    v6 |= s.Endpoint.starts_with("[::1]:");
    no_port |= s.Endpoint.find(':') == std::string::npos;
  }
  EXPECT_EQ(ids.size(), servers.size());
  EXPECT_GE(countries.size(), 5u);
  EXPECT_TRUE(no_city && zero_load && v6 && no_port);
}

TEST(DevstackAccount, ConnectDisconnectAndWhatIsMyIP) {
  Devstack ds;
  auto [access, refresh] = ds.Login("demo@norvessa.test", "norvessa-demo");
  auto ip = [&] {
    api::WhatIsMyIPResponse r;
    EXPECT_TRUE(json::Unmarshal(ds.Call("GET", "/v1/whatismyip", access)->body, r));
    EXPECT_EQ(r.IP, "127.0.0.1");
    return r.CountryCode;
  };
  const std::string home = ip();

  const std::string pub = NewWGKey();
  auto res = ds.Call("POST", "/v1/connect", access,
                     R"({"platform":"windows","public_key":")" + pub + R"(","server_id":"is-1"})");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  api::ConnectResponse cr;
  ASSERT_TRUE(json::Unmarshal(res->body, cr));
  EXPECT_FALSE(cr.DeviceID.empty());
  EXPECT_EQ(cr.Endpoint, "127.0.0.1");
  const std::string& conf = cr.WGConf;
  // Exactly one placeholder: a second search starting past the first must find nothing.
  size_t at = conf.find(kPlaceholder);
  ASSERT_NE(at, std::string::npos) << conf;
  EXPECT_EQ(conf.find(kPlaceholder, at + 1), std::string::npos);
  // Each line is searched with its surrounding newlines so it matches a whole line, e.g. "\nDNS =
  // " plus the DNS value plus "\n".
  for (const std::string& line : std::vector<std::string>{
           "[Interface]\n", "\nAddress = " + cr.AssignedIP + "/32\n", "\nDNS = " + cr.DNS + "\n",
           "\n[Peer]\n", "\nPublicKey = " + cr.ServerPubKey + "\n",
           "\nAllowedIPs = ", "\nEndpoint = 127.0.0.1:51820\n"})
    EXPECT_NE(conf.find(line), std::string::npos) << line << " in\n" << conf;
  EXPECT_EQ(conf.find(pub), std::string::npos);  // the client's own key is not a peer
  // While connected, whatismyip reports "IS" instead of the home code.
  EXPECT_EQ(ip(), "IS");

  // The admin path needs no token; it lists the one registered device with the key and ID from the
  // connect.
  auto devices = json::Parse(ds.Client().Get("/__admin/devices")->body);
  ASSERT_TRUE(devices);
  ASSERT_EQ((*devices)["devices"].size(), 1u);
  EXPECT_EQ((*devices)["devices"][0]["public_key"], pub);
  EXPECT_EQ((*devices)["devices"][0]["device_id"], cr.DeviceID);

  auto prefs = ds.Call("GET", "/v1/account/devices/" + cr.DeviceID + "/dns", access);
  EXPECT_EQ(prefs->status, 200);

  const std::string disc = R"({"public_key":")" + pub + "\"}";
  // Disconnect by public key returns 204 and brings back the home code; with the device gone a
  // second disconnect and its DNS lookup are both 404.
  EXPECT_EQ(ds.Call("POST", "/v1/disconnect", access, disc)->status, 204);
  EXPECT_EQ(ip(), home);
  auto again = ds.Call("POST", "/v1/disconnect", access, disc);
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(ErrorOf(again).Error, "not_found");
  EXPECT_EQ(ds.Call("GET", "/v1/account/devices/" + cr.DeviceID + "/dns", access)->status, 404);

  struct Bad {
    std::string body;
    int status;
    const char* code;
  } bad[] = {
      {R"({"platform":"windows","public_key":"abc","server_id":"is-1"})", 400, "validation"},
      {R"({"platform":"windows","public_key":")" + encoding::Base64Encode(std::string(31, 'k')) +
           R"(","server_id":"is-1"})",
       400, "validation"},
      {R"({"platform":"windows","public_key":")" + pub + R"(","server_id":"xx-nowhere"})", 400,
       "validation"},
      {R"({"platform":"windows","public_key":")" + pub + R"("})", 400, "validation"},
      {"not json", 400, "validation"},
  };
  // A key that is not base64 of 32 bytes, a 31-byte key, an unknown server, a missing server_id
  // and a body that is not JSON all get 400 validation.
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    auto r = ds.Call("POST", "/v1/connect", access, b.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, b.status);
    EXPECT_EQ(ErrorOf(r).Error, b.code);
  }
}

// The exit side of the post-quantum exchange, driven as the client drives it: both ends must
// arrive at the same pre-shared key.
TEST(DevstackAccount, PostQuantumExchange) {
  Devstack ds;
  auto [access, refresh] = ds.Login("demo@norvessa.test", "norvessa-demo");
  // The client's key pair; only its encapsulation half is sent with the connect.
  auto kp = pqc::GenerateMLKEMKeyPair();
  ASSERT_TRUE(kp);
  const std::string pub = NewWGKey();
  auto res = ds.Call("POST", "/v1/connect", access,
                     json::Value{{"platform", "windows"},
                                 {"pqc_encap_key", kp->EncapKeyBase64()},
                                 {"public_key", pub},
                                 {"server_id", "se-sto-1"}}
                         .dump());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  api::ConnectResponse cr;
  ASSERT_TRUE(json::Unmarshal(res->body, cr));
  // With an encapsulation key the connect asks for a finalize and returns a first ciphertext and
  // the agent's encapsulation key; the config still carries the placeholder.
  ASSERT_TRUE(cr.PQCRequiresFinalize);
  EXPECT_NE(cr.WGConf.find(kPlaceholder), std::string::npos);

  auto ct1 = pqc::ParseCiphertextBase64(cr.PQCCiphertext1);
  ASSERT_TRUE(ct1);
  // Decapsulating the first ciphertext gives the first shared secret; encapsulating to the agent's
  // key gives the second secret and the ciphertext that finalize sends back.
  auto ss1 = kp->Decapsulate(*ct1);
  auto agent = pqc::ParseEncapKeyBase64(cr.PQCAgentEncapKey);
  ASSERT_TRUE(ss1 && agent);
  auto enc = pqc::Encapsulate(*agent);
  ASSERT_TRUE(enc);
  auto finalize = [&](const std::string& device, const std::string& server,
                      const std::string& ct2) {
    return ds.Call(
        "POST", "/v1/connect/finalize-pqc", access,
        json::Value{{"ciphertext2", ct2}, {"device_id", device}, {"server_id", server}}.dump());
  };
  const std::string ct2 = pqc::EncodeCiphertextBase64(enc->ciphertext);
  struct Bad {
    std::string device, server, ct2;
    int status;
    const char* code;
  } bad[] = {
      {cr.DeviceID, "se-sto-1", ct2.substr(0, 100), 400, "validation"},
      {cr.DeviceID, "se-sto-1", "", 400, "validation"},
      {cr.DeviceID, "de-fra-1", ct2, 400, "validation"},
      {"dev_nonexistent", "se-sto-1", ct2, 404, "not_found"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.device + " " + b.server + " " + std::to_string(b.ct2.size()));
    auto r = finalize(b.device, b.server, b.ct2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, b.status);
    EXPECT_EQ(ErrorOf(r).Error, b.code);
  }
  // A refused finalize leaves the exchange open for the right one.
  ASSERT_EQ(finalize(cr.DeviceID, "se-sto-1", ct2)->status, 204);
  // A finalize that succeeded closes the exchange, so the same request again is 400.
  EXPECT_EQ(finalize(cr.DeviceID, "se-sto-1", ct2)->status, 400);  // already finished

  // The key is derived from both secrets, first then second; the admin listing must hold the same
  // key in hex, so both ends derived it alike.
  auto psk = pqc::DerivePSK(ss1->bytes(), enc->shared_secret.bytes());
  ASSERT_TRUE(psk);
  auto devices = json::Parse(ds.Client().Get("/__admin/devices")->body);
  ASSERT_TRUE(devices);
  ASSERT_EQ((*devices)["devices"].size(), 1u);
  EXPECT_EQ((*devices)["devices"][0]["preshared_key_hex"],
            encoding::HexEncode(std::span<const uint8_t>(psk->data(), psk->size())));

  // Without an encapsulation key the answer is classic: no post-quantum members at all.
  auto classic = ds.Call(
      "POST", "/v1/connect", access,
      R"({"platform":"windows","public_key":")" + NewWGKey() + R"(","server_id":"se-sto-1"})");
  ASSERT_EQ(classic->status, 200);
  auto raw = json::Parse(classic->body);
  ASSERT_TRUE(raw);
  for (const char* key : {"pqc_agent_encap_key", "pqc_ciphertext1", "pqc_requires_finalize"})
    EXPECT_FALSE(raw->contains(key)) << key;
  // A malformed encapsulation key is refused and registers nothing.
  auto broken = ds.Call("POST", "/v1/connect", access,
                        R"({"platform":"windows","pqc_encap_key":"AAAA","public_key":")" +
                            NewWGKey() + R"(","server_id":"se-sto-1"})");
  EXPECT_EQ(broken->status, 400);
  EXPECT_EQ(ErrorOf(broken).Error, "validation");
  // Two devices: the post-quantum one and the classic one; the refused request added none.
  EXPECT_EQ((*json::Parse(ds.Client().Get("/__admin/devices")->body))["devices"].size(), 2u);
}

TEST(DevstackAccount, PreferencesAndAllowlist) {
  Devstack ds;
  auto [access, refresh] = ds.Login("demo@norvessa.test", "norvessa-demo");
  auto put = ds.Call("PUT", "/v1/account/prefs", access,
                     R"({"dns_filter_on":false,"excluded_cidrs":["10.0.0.0/8","fd00::/8"],)"
                     R"("lan_access_enabled":true})");
  // The PUT stores all three members, which the following GET returns unchanged.
  ASSERT_EQ(put->status, 200) << put->body;
  api::UserPrefs p;
  ASSERT_TRUE(json::Unmarshal(ds.Call("GET", "/v1/account/prefs", access)->body, p));
  EXPECT_FALSE(p.DNSFilterOn);
  EXPECT_TRUE(p.LANAccessEnabled);
  EXPECT_EQ(p.ExcludedCIDRs, (std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}));
  // A prefix past 32 bits for IPv4, a name in place of a CIDR, a missing excluded_cidrs and a
  // string for a boolean are each refused.
  for (const char* body :
       {R"({"dns_filter_on":true,"excluded_cidrs":["10.0.0.0/33"],"lan_access_enabled":true})",
        R"({"dns_filter_on":true,"excluded_cidrs":["example.test"],"lan_access_enabled":true})",
        R"({"dns_filter_on":true,"lan_access_enabled":true})",
        R"({"dns_filter_on":"yes","excluded_cidrs":[],"lan_access_enabled":true})"}) {
    SCOPED_TRACE(body);
    auto r = ds.Call("PUT", "/v1/account/prefs", access, body);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(ErrorOf(r).Error, "validation");
  }
  // A refused change leaves the stored preferences alone.
  ASSERT_TRUE(json::Unmarshal(ds.Call("GET", "/v1/account/prefs", access)->body, p));
  EXPECT_EQ(p.ExcludedCIDRs.size(), 2u);

  auto domains = [](const httplib::Result& r) {
    api::AllowlistResponse a;
    EXPECT_TRUE(json::Unmarshal(r->body, a)) << r->body;
    return a.Domains.value_or(std::vector<std::string>{});
  };
  auto start = domains(ds.Call("GET", "/v1/account/dns-allowlist", access));
  auto added = domains(
      ds.Call("POST", "/v1/account/dns-allowlist", access, R"({"domain":" Ads.Example.TEST "})"));
  EXPECT_EQ(added.size(), start.size() + 1);
  // The domain is trimmed and lower-cased before it is added at the end of the list.
  EXPECT_EQ(added.back(), "ads.example.test");
  // An empty, blank or space-containing domain, or none at all, is refused.
  for (const char* body :
       {R"({"domain":""})", R"({"domain":"   "})", R"({"domain":"a b.test"})", "{}"}) {
    SCOPED_TRACE(body);
    auto r = ds.Call("POST", "/v1/account/dns-allowlist", access, body);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(ErrorOf(r).Error, "validation");
  }
  // The path argument arrives percent-encoded.
  auto removed = ds.Call("DELETE", "/v1/account/dns-allowlist/ads%2Eexample%2Etest", access);
  ASSERT_EQ(removed->status, 200);
  // Removal answers with the list left, equal to the one at the start; removing again is 404.
  EXPECT_EQ(domains(removed), start);
  EXPECT_EQ(ds.Call("DELETE", "/v1/account/dns-allowlist/ads.example.test", access)->status, 404);
}

TEST(DevstackAccount, SessionsAndAudit) {
  Devstack ds;
  auto [access, refresh] = ds.Login("demo@norvessa.test", "norvessa-demo");
  auto [other, other_refresh] = ds.Login("demo@norvessa.test", "norvessa-demo");
  auto v = json::Parse(ds.Call("GET", "/v1/account/sessions", access)->body);
  std::vector<api::SessionEntry> sessions;
  ASSERT_TRUE(v && json::FromValue((*v)["sessions"], sessions));
  std::string other_id;
  int current = 0;
  for (const auto& s : sessions) {
    current += s.IsCurrent;
    // Seed sessions have IDs starting with "sess_seed"; skipping them and the current one leaves
    // the second sign-in's session.
    if (!s.IsCurrent && !s.ID.starts_with("sess_seed")) other_id = s.ID;
  }
  EXPECT_EQ(current, 1);
  ASSERT_FALSE(other_id.empty());
  // Revoking it by ID cuts off its access token; a second revoke is 404.
  EXPECT_EQ(ds.Call("DELETE", "/v1/account/sessions/" + other_id, access)->status, 204);
  EXPECT_EQ(ds.Call("GET", "/v1/account/me", other)->status, 401);
  EXPECT_EQ(ds.Call("DELETE", "/v1/account/sessions/" + other_id, access)->status, 404);

  auto events = [&](const std::string& query) {
    auto r = ds.Call("GET", "/v1/account/audit" + query, access);
    std::vector<api::AuditEntry> list;
    auto j = json::Parse(r->body);
    EXPECT_TRUE(j && json::FromValue((*j)["events"], list)) << r->body;
    return list;
  };
  auto all = events("");
  ASSERT_GE(all.size(), 3u);
  // limit=2 caps the list, limit=0 means no cap, and a limit that is not a number is 400.
  EXPECT_EQ(events("?limit=2").size(), 2u);
  EXPECT_EQ(events("?limit=0").size(), all.size());
  bool has_metadata = false;
  for (const auto& e : all) has_metadata |= !e.Metadata.empty();
  EXPECT_TRUE(has_metadata);
  EXPECT_EQ(ds.Call("GET", "/v1/account/audit?limit=x", access)->status, 400);
}

TEST(DevstackAccount, FaultsAnswerAsConfigured) {
  // The spec gives method, path, how many times it applies and the answer to give in place of the
  // real one; here only the first request is hit.
  Devstack ds({"--fault", "GET /v1/servers times=1 status=503 body=<html>bad gateway</html>"});
  auto [access, refresh] = ds.Login("test@norvessa.test", "test-password");
  auto first = ds.Call("GET", "/v1/servers", access);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->body, "<html>bad gateway</html>");
  // The fault's body is sent as text/html.
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(ds.Call("GET", "/v1/servers", access)->status, 200);  // first request only

  // drop and truncate leave the client without an answer; malformed gives 200 with a body that
  // does not decode; delay=300 holds the answer at least 300 ms; a wildcard method and path with a
  // JSON body gives 500 with that error code.
  struct Case {
    const char* spec;
    bool answered;
    int status;
  } cases[] = {
      {"GET /v1/account/me drop", false, 0},
      {"GET /v1/account/me truncate", false, 0},
      {"GET /v1/account/me malformed", true, 200},
      {"GET /v1/account/me delay=300", true, 200},
      {R"(* /v1/account/* status=500 body={"error":"boom","message":"it broke"})", true, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto add = ds.Client().Post("/__admin/faults", json::Value{{"spec", c.spec}}.dump(),
                                "application/json");
    ASSERT_TRUE(add);
    ASSERT_EQ(add->status, 204) << add->body;
    auto t0 = std::chrono::steady_clock::now();
    auto res = ds.Call("GET", "/v1/account/me", access);
    auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(static_cast<bool>(res), c.answered);
    if (res) {
      EXPECT_EQ(res->status, c.status);
      api::Me me;
      bool decodes = static_cast<bool>(json::Unmarshal(res->body, me));
      EXPECT_EQ(decodes, std::string(c.spec).find("malformed") == std::string::npos);
    }
    if (std::string(c.spec).find("delay") != std::string::npos) {
      EXPECT_GE(elapsed, 300ms);
    }
    if (c.status == 500) {
      EXPECT_EQ(ErrorOf(res).Error, "boom");
    }
    // Deleting the faults clears them all, so each case starts clean and the next call succeeds.
    EXPECT_EQ(ds.Client().Delete("/__admin/faults")->status, 204);
    EXPECT_EQ(ds.Call("GET", "/v1/account/me", access)->status, 200);
  }
  // A status of 99 is not a valid HTTP status, so the spec is refused.
  auto bad = ds.Client().Post("/__admin/faults", R"({"spec":"GET /v1/servers status=99"})",
                              "application/json");
  EXPECT_EQ(bad->status, 400);
}

TEST(DevstackAccount, AdminRequestsAndReset) {
  Devstack ds;
  auto [access, refresh] = ds.Login("demo@norvessa.test", "norvessa-demo");
  ASSERT_EQ(
      ds.Call("POST", "/v1/account/dns-allowlist", access, R"({"domain":"new.test"})")->status,
      200);
  auto res = ds.Client().Get("/__admin/requests");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // Neither the password nor a token shows anywhere in the recorded requests.
  EXPECT_EQ(res->body.find("norvessa-demo"), std::string::npos);
  EXPECT_EQ(res->body.find(access), std::string::npos);
  auto v = json::Parse(res->body);
  ASSERT_TRUE(v);
  const auto& list = (*v)["requests"];
  // Exactly two recorded requests, the sign-in and the allowlist POST; the admin calls are not
  // among them.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["target"], "/v1/auth/login");
  EXPECT_EQ(list[0]["has_authorization"], false);
  EXPECT_EQ(list[1]["method"], "POST");
  EXPECT_EQ(list[1]["target"], "/v1/account/dns-allowlist");
  EXPECT_EQ(list[1]["has_authorization"], true);
  EXPECT_EQ(list[1]["body"], R"({"domain":"new.test"})");
  EXPECT_EQ(list[1]["headers"]["Content-Type"], "application/json");

  // Reset revokes every token and restores the seed data, so the added domain is gone after a
  // fresh sign-in.
  ASSERT_EQ(ds.Client().Post("/__admin/reset", "", "application/json")->status, 204);
  EXPECT_EQ(ds.Call("GET", "/v1/account/me", access)->status, 401);
  auto [fresh, fresh_refresh] = ds.Login("demo@norvessa.test", "norvessa-demo");
  auto al = ds.Call("GET", "/v1/account/dns-allowlist", fresh);
  EXPECT_EQ(al->body.find("new.test"), std::string::npos) << al->body;
}

TEST(DevstackAccount, StartAndStop) {
  {
    Devstack ds;
    ASSERT_EQ(ds.Call("GET", "/v1/servers", "")->status, 401);
    // SIGTERM ends the service with exit status 0.
    int status = ds.proc().Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  testutil::TempDir dir;
  // A number where the seed expects an email string makes the program exit non-zero at start.
  testutil::WriteFile(dir.file("seed.json"), R"({"users": [{"id": "u1", "email": 42}]})");
  Process bad({kProgram, "account", "--listen", "127.0.0.1:0", "--seed", dir.file("seed.json")});
  auto status = bad.Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
}

// Whether a TCP connect to host:port completes within two seconds.
bool Connects(const char* host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  // SO_SNDTIMEO on a blocking socket bounds connect on Linux, here to two seconds.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(DevstackAccount, ProbeListenersOnEachExitAddress) {
  // With --probe-port 0 the service prints the chosen probe port before its listening line.
  Process p({kProgram, "account", "--listen", "127.0.0.1:0", "--seed", kSeed, "--probe-port", "0"});
  auto line = p.ReadLine(10s);
  std::smatch m;
  static const std::regex kProbe("probe port ([0-9]+)");
  ASSERT_TRUE(line && std::regex_match(*line, m, kProbe)) << line.value_or("<nothing>");
  const int port = std::stoi(m[1]);
  ASSERT_TRUE(p.ReadLine(10s).value_or("").starts_with("listening http://"));

  // More connects than a listen backlog holds: each is taken and closed, so none is turned away.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(Connects("127.0.0.11", port)) << i;
  EXPECT_TRUE(Connects("127.0.0.1", port));    // an endpoint without a port
  EXPECT_FALSE(Connects("127.0.0.20", port));  // listed as unreachable in the seed
  EXPECT_FALSE(Connects("127.0.0.99", port));  // no exit there
  int status = p.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  testutil::TempDir dir;
  // A seed with no servers and an unreachable entry "nope" is refused at start with a non-zero
  // exit.
  testutil::WriteFile(dir.file("seed.json"), R"({"servers": [], "unreachable": ["nope"]})");
  Process bad({kProgram, "account", "--listen", "127.0.0.1:0", "--seed", dir.file("seed.json")});
  auto exited = bad.Wait(10s);
  ASSERT_TRUE(exited);
  EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) != 0);
}

}  // namespace
}  // namespace norvessa
