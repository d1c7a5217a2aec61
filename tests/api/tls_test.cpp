// HTTPS against servers with a CA made here: certificates are verified (also in development
// mode), HTTP/2 is negotiated with a server that offers it (nghttpd) and HTTP/1.1 is used with
// one that does not (cpp-httplib).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "api/api.h"
#include "server.h"
#include "signed_in_store.h"

namespace norvessa::api {
namespace {

using namespace std::chrono_literals;

// A CA and a certificate for localhost / 127.0.0.1 signed by it, made with the openssl tool.
class TestPKI {
 public:
  TestPKI() {
    testutil::WriteFile(dir_.file("ext.cnf"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    std::string d = dir_.path();
    std::string cmd = "cd '" + d +
                      "' && "
                      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                      "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Norvessa Test CA' && "
                      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                      "-keyout srv.key -out srv.csr -subj '/CN=localhost' && "
                      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                      "-out srv.pem -days 2 -extfile ext.cnf";
    ok_ = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string ca() const { return dir_.file("ca.pem"); }
  std::string cert() const { return dir_.file("srv.pem"); }
  std::string key() const { return dir_.file("srv.key"); }
  std::string dir() const { return dir_.path(); }

 private:
  testutil::TempDir dir_;
  bool ok_ = false;
};

bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::shared_ptr<Client> NewClient(const std::string& url, bool devMode, Options opts) {
  auto c = Client::New(url, devMode, std::make_shared<testing::SignedInStore>(), std::move(opts));
  c->RestoreFromStore();
  return c;
}

TEST(TLS, VerifiesAgainstTrustedCAOnlyAndFallsBackToHTTP1) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok());
  testing::RecordingServer srv(
      std::make_unique<httplib::SSLServer>(pki.cert().c_str(), pki.key().c_str()),
      [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"id":"u1"})", "application/json");
      });
  std::string url = "https://localhost:" + std::to_string(srv.port());

  std::atomic<long> version{0};
  auto trusted = NewClient(url, false, Options{pki.ca(), [&](long v) { version = v; }});
  auto me = trusted->Me(Context::Background());
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(me->ID, "u1");
  EXPECT_EQ(version, CURL_HTTP_VERSION_1_1);

  // Development mode does not relax verification: the test CA is not in the system store.
  auto untrusted = NewClient(url, true, Options{});
  auto r = untrusted->Me(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("api: GET /v1/account/me: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  EXPECT_EQ(srv.seen().size(), 1u);
}

// Nothing that went over TLS is asked for again in the clear: a redirect from https to http is
// refused, also on the same host and in development mode, while one within the https origin
// keeps Authorization. An https origin is accepted outside development mode in any case.
TEST(TLS, NoRedirectFromHTTPSToHTTP) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok());
  testing::RecordingServer plain;
  std::string downgrade = "http://localhost:" + std::to_string(plain.port()) + "/v1/account/me";
  testing::RecordingServer srv(
      std::make_unique<httplib::SSLServer>(pki.cert().c_str(), pki.key().c_str()),
      [&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/v1/account/me") return res.set_redirect(downgrade, 302);
        if (req.path == "/v1/auth/login") return res.set_redirect("/v1/moved", 308);
        if (req.path == "/v1/servers") return res.set_redirect("/v1/moved", 302);
        res.set_content(R"({"servers":[],"access_token":"a"})", "application/json");
      });
  std::string url = "HTTPS://localhost:" + std::to_string(srv.port());
  for (bool devMode : {false, true}) {
    SCOPED_TRACE(devMode ? "development mode" : "release mode");
    auto c = NewClient(url, devMode, Options{pki.ca(), nullptr});
    auto me = c->Me(Context::Background());
    ASSERT_FALSE(me);
    EXPECT_EQ(
        me.error().message(),
        "api: GET /v1/account/me: refused redirect from https to http: \"" + downgrade + "\"");
    ASSERT_TRUE(c->ListServers(Context::Background()));
    ASSERT_TRUE(c->Login(Context::Background(), "u@x.test", "pw"));
  }
  EXPECT_TRUE(plain.seen().empty());
  for (const auto& s : srv.seen()) {
    if (s.target != "/v1/moved") continue;
    EXPECT_EQ(s.Has("Authorization"), s.method == "GET") << s.method;
    if (s.method == "POST") {
      EXPECT_EQ(s.body, R"({"email":"u@x.test","password":"pw"})");
    }
  }
}

TEST(TLS, NegotiatesHTTP2WhereOffered) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok());
  std::filesystem::create_directories(pki.dir() + "/www/v1/account");
  testutil::WriteFile(pki.dir() + "/www/v1/account/me", R"({"id":"u2","tier":"plus"})");
  int port = testutil::FreePort();
  testutil::Process nghttpd({"/usr/sbin/nghttpd", "-a", "127.0.0.1", "-d", pki.dir() + "/www",
                             std::to_string(port), pki.key(), pki.cert()});
  ASSERT_TRUE(testutil::WaitFor([&] { return CanConnect(port); }, 5s));

  std::atomic<long> version{0};
  auto c = NewClient("https://localhost:" + std::to_string(port), false,
                     Options{pki.ca(), [&](long v) { version = v; }});
  auto me = c->Me(Context::Background());
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(me->ID, "u2");
  EXPECT_EQ(version, CURL_HTTP_VERSION_2_0);
}

}  // namespace
}  // namespace norvessa::api
