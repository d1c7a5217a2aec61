// The devstack tunnel service: what it refuses, what it records, how it treats bad frames and
// its socket files. The real client is its peer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "fixture.h"
#include "svcclient/svcclient.h"

namespace norvessa::svctest {
namespace {

using namespace std::chrono_literals;

TEST(TunnelService, RefusesWhatARealServiceWould) {
  TunnelService svc;
  svcclient::Client c(svc.socket());
  auto ctx = Context::Background();
  const std::string key = kPrivateKey;
  // Starts from GoodRequest and swaps only the configuration, private key and pre-shared key.
  auto with = [&](std::string conf, std::string pk, std::string psk) {
    auto r = GoodRequest();
    r.WGConf = std::move(conf);
    r.PrivateKey = std::move(pk);
    r.PresharedKeyHex = std::move(psk);
    return r;
  };
  // The key line is commented out, so the configuration has both sections but no active key.
  const std::string placeholder =
      "[Interface]\n# PrivateKey = <set this on the client; never sent to server>\n[Peer]\n";
  struct Case {
    const char* name;
    svcapi::ConnectRequest req;
    const char* code;
  } cases[] = {
      {"empty conf", with(" \n", key, ""), "invalid_config"},
      {"no interface", with("[Peer]\nPublicKey = x\n", key, ""), "invalid_config"},
      {"no peer", with("[Interface]\nPrivateKey = " + key + "\n", key, ""), "invalid_config"},
      {"key line still a comment", with(placeholder, key, ""), "invalid_config"},
      {"key too short", with(WgConf(key), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", ""),
       "invalid_private_key"},
      {"key not base64", with(WgConf(key), "not base64!", ""), "invalid_private_key"},
      {"psk 63 digits", with(WgConf(key), key, std::string(63, 'a')), "invalid_preshared_key"},
      {"psk not hex", with(WgConf(key), key, std::string(63, 'a') + "g"), "invalid_preshared_key"},
  };
  // Each refusal must come back as a ServiceError with the expected code and a non-empty message.
  for (const auto& tc : cases) {
    auto res = c.Connect(ctx, tc.req);
    ASSERT_FALSE(res) << tc.name;
    const auto* se = res.error().as<svcclient::ServiceError>();
    ASSERT_NE(se, nullptr) << tc.name << ": " << res.error().message();
    EXPECT_EQ(se->Code, tc.code) << tc.name;
    EXPECT_FALSE(se->Msg.empty());
  }
  // received holds the last request the service got, which here is the final case. accepted stays
  // null because every case was refused.
  auto last = svc.Admin({{"cmd", "last_connect"}});
  EXPECT_TRUE(last["accepted"].is_null()) << "nothing was accepted";
  // Comparing with ToValue of the request shows every field arrived unchanged.
  EXPECT_EQ(last["received"], json::ToValue(cases[std::size(cases) - 1].req));

  // Without a pre-shared key, and with an upper-case one, the tunnel comes up.
  for (const char* psk : {"", "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789"}) {
    auto ok = c.Connect(ctx, with(WgConf(key), key, psk));
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
  }
}

// drop takes the tunnel down without the client's involvement, and the next Status must see that.
TEST(TunnelService, DropAndStats) {
  TunnelService svc;
  svcclient::Client c(svc.socket());
  auto ctx = Context::Background();
  ASSERT_TRUE(c.Connect(ctx, GoodRequest()));
  EXPECT_TRUE(c.Status(ctx)->Connected);
  EXPECT_EQ(svc.Admin({{"cmd", "drop"}})["ok"], true);
  auto st = c.Status(ctx);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Connected);
  auto stats = svc.Admin({{"cmd", "stats"}});
  // Two status calls, one before the drop and one after it. The admin commands are not counted
  // here.
  EXPECT_EQ(stats["requests"]["status"], 2);
  EXPECT_EQ(stats["requests"]["connect"], 1);
  EXPECT_EQ(stats["connected"], false);
  // An unknown fault mode and an unknown command are both answered with ok false.
  EXPECT_EQ(svc.Admin({{"cmd", "fault"}, {"mode", "sideways"}})["ok"], false);
  EXPECT_EQ(svc.Admin({{"cmd", "nope"}})["ok"], false);
}

// The two ways a connect's answer and the tunnel can disagree: a refusal of a connect that was
// carried out (the tunnel is up), and an ok for a tunnel that is lost at once.
TEST(TunnelService, AnswerAndTunnelDisagree) {
  TunnelService svc;
  svcclient::Client c(svc.socket());
  auto ctx = Context::Background();
  // kinds limits the fault to connect, so the Status call that follows is answered normally and
  // shows the tunnel up.
  ASSERT_EQ(svc.Admin({{"cmd", "fault"},
                       {"mode", "refuse"},
                       {"message", "lost on its way"},
                       {"carry_out", true},
                       {"kinds", {"connect"}}})["ok"],
            true);
  auto refused = c.Connect(ctx, GoodRequest());
  ASSERT_FALSE(refused);
  const auto* se = refused.error().as<svcclient::ServiceError>();
  ASSERT_NE(se, nullptr) << refused.error().message();
  EXPECT_EQ(se->Msg, "lost on its way");
  EXPECT_TRUE(c.Status(ctx)->Connected);

  // Disconnect first, so the lost-answer case starts with the tunnel down.
  ASSERT_TRUE(c.Disconnect(ctx, {}));
  ASSERT_EQ(svc.Admin({{"cmd", "fault"}, {"mode", "lost"}, {"kinds", {"connect"}}})["ok"], true);
  EXPECT_TRUE(c.Connect(ctx, GoodRequest()));
  EXPECT_FALSE(c.Status(ctx)->Connected);
  // Only the modes whose answer is lost carry a request out first.
  EXPECT_EQ(svc.Admin({{"cmd", "fault"}, {"mode", "empty"}, {"carry_out", true}})["ok"], false);
}

TEST(TunnelService, BadFramesNeverStopIt) {
  TunnelService svc;
  // Builds the same 4-byte big-endian prefix as Frame in the svcapi tests.
  auto frame = [](const std::string& body) {
    uint32_t n = uint32_t(body.size());
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* code;  // the error_code answered, or null when the connection just closes
  } cases[] = {
      {"zero length", std::string(4, '\0'), nullptr},
      {"oversized", std::string("\x7f\xff\xff\xff", 4), nullptr},
      {"cut body", frame("{}").substr(0, 5), nullptr},
      {"not json", frame("hello"), "bad_request"},
      {"raw payload", frame(R"({"v":1,"kind":"connect","payload":{"wg_conf":""}})"), "bad_request"},
      {"payload not the record",
       frame(R"({"v":1,"kind":"connect","payload":")" + encoding::Base64Encode(std::string("[]")) +
             R"("})"),
       "bad_request"},
      {"unknown kind", frame(R"({"v":1,"kind":"reboot"})"), "unknown_kind"},
  };
  for (const auto& tc : cases) {
    // A fresh connection for each case, since framing errors end the connection they arrive on.
    RawStream s(ConnectUnix(svc.socket()));
    ASSERT_TRUE(s.WriteRaw(tc.bytes)) << tc.name;
    // Closing the write side lets the service see the body end early instead of waiting for its
    // last byte.
    if (std::string(tc.name) == "cut body") ::shutdown(s.fd(), SHUT_WR);
    svcapi::Response resp;
    auto res = svcapi::ReadFrame(s, resp);
    if (!tc.code) {
      ASSERT_FALSE(res) << tc.name;
      EXPECT_TRUE(res.error().is(errors::EndOfStream()))
          << tc.name << ": " << res.error().message();
    } else {
      ASSERT_TRUE(res) << tc.name << ": " << res.error().message();
      EXPECT_EQ(resp.ErrorCode, tc.code) << tc.name;
      EXPECT_FALSE(resp.Error.empty());
    }
  }
  // After every bad frame, the service still serves an ordinary client.
  EXPECT_TRUE(svcclient::Client(svc.socket()).IsServiceReachable(Context::Background()));
}

TEST(TunnelService, SocketFiles) {
  testutil::TempDir dir;
  const std::string path = dir.file("t.sock");
  // A unique_ptr lets p be reassigned to each new run of the program.
  auto run = [&](std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{DevstackProgram(), "tunnel", "--socket", path};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<testutil::Process>(argv);
  };

  // A regular file in the way is left alone and the service does not start.
  testutil::WriteFile(path, "keep me");
  auto p = run();
  // The service exits with an error instead of replacing a regular file at its socket path.
  auto status = p->Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_EQ(testutil::ReadFile(path), "keep me");
  ::unlink(path.c_str());

  // 0660 as asked; a second instance on a live socket refuses; SIGTERM removes both sockets.
  p = run({"--mode", "0660"});
  ASSERT_EQ(p->ReadLine(10s), "listening " + path);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ASSERT_EQ(::stat((path + ".admin").c_str(), &st), 0);
  // The admin socket is 0600 even though --mode asked for 0660 on the main socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second instance on the same path exits non-zero while the first is still listening.
  auto second = run();
  auto second_status = second->Wait(10s);
  ASSERT_TRUE(second_status);
  EXPECT_NE(WEXITSTATUS(*second_status), 0);
  // Stop returns a wait status. A clean exit 0 plus both files gone shows SIGTERM is handled.
  int ws = p->Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_NE(::access((path + ".admin").c_str(), F_OK), 0);

  // A stale socket left by a killed service is replaced.
  p = run();
  ASSERT_EQ(p->ReadLine(10s), "listening " + path);
  // SIGKILL leaves no chance to clean up, so the socket file is still there for the next run to
  // replace.
  p->Stop(SIGKILL);
  ASSERT_EQ(::access(path.c_str(), F_OK), 0);
  p = run();
  ASSERT_EQ(p->ReadLine(10s), "listening " + path);
  EXPECT_TRUE(svcclient::Client(path).IsServiceReachable(Context::Background()));
}

}  // namespace
}  // namespace norvessa::svctest
