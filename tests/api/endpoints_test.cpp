// Every endpoint operation against a local server: method, path as sent, body bytes, and the
// shaping of answers.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "api/api.h"
#include "server.h"
#include "signed_in_store.h"

namespace norvessa::api {
namespace {

using testing::RecordingServer;

// The server answers each target with a fixed body; unknown targets get {}.
class Endpoints : public ::testing::Test {
 protected:
  // Restores the stored sign-in before each test, so every request carries the bearer header that
  // RequestsAsSent checks.
  void SetUp() override { client_->RestoreFromStore(); }

  // Keyed by the exact target, query included; a test fills it before its first request, and the
  // server thread reads it.
  std::map<std::string, std::string> answers_;
  RecordingServer srv_{[this](const httplib::Request& req, httplib::Response& res) {
    auto it = answers_.find(req.target);
    res.set_content(it == answers_.end() ? "{}" : it->second, "application/json");
  }};
  // Declared after srv_ because its initializer reads srv_.URL(); fields initialize in declaration
  // order, so moving this above srv_ would use a server not yet built.
  std::shared_ptr<Client> client_ =
      Client::New(srv_.URL(), /*devMode=*/true, std::make_shared<testing::SignedInStore>());
  Context ctx_ = Context::Background();
};

TEST_F(Endpoints, RequestsAsSent) {
  UserPrefs prefs;
  prefs.DNSFilterOn = true;
  // Each case names a call and the one request it must produce. The table pins down several
  // encodings. ConnectPQC with an empty encapsulation key sends the same body as Connect. Ids in
  // paths are percent-encoded, so "a/b c%" becomes a%2Fb%20c%25 while dots, dashes and underscores
  // stay. ListAudit adds ?limit only for a positive count, so 0 and -3 send none.
  // AddAllowlistDomain still sends an empty domain. JSON keys come out in alphabetical order.
  struct Case {
    std::function<bool()> call;
    const char* method;
    const char* target;
    const char* body;  // "" for none
  } cases[] = {
      {[&] { return bool(client_->Me(ctx_)); }, "GET", "/v1/account/me", ""},
      {[&] { return bool(client_->ListServers(ctx_)); }, "GET", "/v1/servers", ""},
      {[&] { return bool(client_->ConnectPQC(ctx_, "pk", "s1", "windows", "ek")); }, "POST",
       "/v1/connect",
       R"({"platform":"windows","pqc_encap_key":"ek","public_key":"pk","server_id":"s1"})"},
      {[&] { return bool(client_->ConnectPQC(ctx_, "pk", "s1", "windows", "")); }, "POST",
       "/v1/connect", R"({"platform":"windows","public_key":"pk","server_id":"s1"})"},
      {[&] { return bool(client_->Connect(ctx_, "pk", "s1", "windows")); }, "POST", "/v1/connect",
       R"({"platform":"windows","public_key":"pk","server_id":"s1"})"},
      {[&] { return bool(client_->FinalizePQC(ctx_, "d1", "s1", "ct2")); }, "POST",
       "/v1/connect/finalize-pqc", R"({"ciphertext2":"ct2","device_id":"d1","server_id":"s1"})"},
      {[&] { return bool(client_->Disconnect(ctx_, "pk")); }, "POST", "/v1/disconnect",
       R"({"public_key":"pk"})"},
      {[&] { return bool(client_->WhatIsMyIP(ctx_)); }, "GET", "/v1/whatismyip", ""},
      {[&] { return bool(client_->BandwidthToday(ctx_)); }, "GET", "/v1/account/bandwidth/today",
       ""},
      {[&] { return bool(client_->ListSessions(ctx_)); }, "GET", "/v1/account/sessions", ""},
      {[&] { return bool(client_->RevokeSession(ctx_, "sess_1.a-b")); }, "DELETE",
       "/v1/account/sessions/sess_1.a-b", ""},
      {[&] { return bool(client_->RevokeSession(ctx_, "a/b c%")); }, "DELETE",
       "/v1/account/sessions/a%2Fb%20c%25", ""},
      {[&] { return bool(client_->ListAudit(ctx_, 0)); }, "GET", "/v1/account/audit", ""},
      {[&] { return bool(client_->ListAudit(ctx_, -3)); }, "GET", "/v1/account/audit", ""},
      {[&] { return bool(client_->ListAudit(ctx_, 50)); }, "GET", "/v1/account/audit?limit=50", ""},
      {[&] { return bool(client_->GetDevicePrefs(ctx_, "dev 1")); }, "GET",
       "/v1/account/devices/dev%201/dns", ""},
      {[&] { return bool(client_->SetDeviceDNSFilter(ctx_, "dev1", true)); }, "PUT",
       "/v1/account/devices/dev1/dns-filter", R"({"on":true})"},
      {[&] { return bool(client_->SetDeviceExcludedCIDRs(ctx_, "dev1", {})); }, "PUT",
       "/v1/account/devices/dev1/excluded-cidrs", R"({"cidrs":[]})"},
      {[&] { return bool(client_->SetDeviceExcludedCIDRs(ctx_, "dev1", {"10.0.0.0/8"})); }, "PUT",
       "/v1/account/devices/dev1/excluded-cidrs", R"({"cidrs":["10.0.0.0/8"]})"},
      {[&] { return bool(client_->GetAllowlist(ctx_)); }, "GET", "/v1/account/dns-allowlist", ""},
      {[&] { return bool(client_->AddAllowlistDomain(ctx_, "")); }, "POST",
       "/v1/account/dns-allowlist", R"({"domain":""})"},
      {[&] { return bool(client_->RemoveAllowlistDomain(ctx_, "ads.example.test")); }, "DELETE",
       "/v1/account/dns-allowlist/ads.example.test", ""},
      {[&] { return bool(client_->GetUserPrefs(ctx_)); }, "GET", "/v1/account/prefs", ""},
      {[&] { return bool(client_->SetUserPrefs(ctx_, prefs)); }, "PUT", "/v1/account/prefs",
       R"({"dns_filter_on":true,"excluded_cidrs":[],"lan_access_enabled":false})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    // Counting first makes a case that sends no request, or two, fail on the size check.
    size_t before = srv_.seen().size();
    ASSERT_TRUE(tc.call());
    auto seen = srv_.seen();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& s = seen.back();
    EXPECT_EQ(s.method, tc.method);
    EXPECT_EQ(s.target, tc.target);
    EXPECT_EQ(s.body, tc.body);
    EXPECT_EQ(s.Get("Authorization"), "Bearer tok");
    // Content-Type is expected exactly when the case has a body; *tc.body != '\0' tests for the
    // empty string.
    EXPECT_EQ(s.Has("Content-Type"), *tc.body != '\0');
  }
}

// Empty identifiers are refused before any request, each with its own fixed message.
TEST_F(Endpoints, EmptyArgumentsFailWithoutRequest) {
  // Success maps to "ok", so a call that wrongly succeeds shows up in the failure text instead of
  // reaching error() on a success.
  auto text = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  struct Case {
    std::function<std::string()> call;
    const char* text;
  } cases[] = {
      {[&] { return text(client_->RevokeSession(ctx_, "")); }, "api: empty session id"},
      {[&] { return text(client_->GetDevicePrefs(ctx_, "")); }, "api: empty deviceID"},
      {[&] { return text(client_->SetDeviceDNSFilter(ctx_, "", true)); }, "api: empty deviceID"},
      {[&] { return text(client_->SetDeviceExcludedCIDRs(ctx_, "", {})); }, "api: empty deviceID"},
      {[&] { return text(client_->RemoveAllowlistDomain(ctx_, "")); }, "api: empty domain"},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.call(), tc.text);
  // An empty server record shows that none of the refused calls sent a request.
  EXPECT_TRUE(srv_.seen().empty());
}

// Lists that are null, missing or beside unrelated keys must decode as empty rather than as
// errors, and prefs with only dns_filter_on keep ExcludedCIDRs empty.
TEST_F(Endpoints, MissingListsAreEmpty) {
  answers_ = {{"/v1/servers", R"({"servers":null})"},
              {"/v1/account/sessions", "{}"},
              {"/v1/account/audit", R"({"other":1})"},
              {"/v1/account/prefs", R"({"dns_filter_on":true})"},
              {"/v1/account/dns-allowlist", "{}"}};
  auto servers = client_->ListServers(ctx_);
  ASSERT_TRUE(servers);
  EXPECT_TRUE(servers->empty());
  auto sessions = client_->ListSessions(ctx_);
  ASSERT_TRUE(sessions);
  EXPECT_TRUE(sessions->empty());
  auto audit = client_->ListAudit(ctx_, 0);
  ASSERT_TRUE(audit);
  EXPECT_TRUE(audit->empty());
  auto prefs = client_->GetUserPrefs(ctx_);
  ASSERT_TRUE(prefs);
  EXPECT_TRUE(prefs->DNSFilterOn);
  EXPECT_TRUE(prefs->ExcludedCIDRs.empty());
  auto list = client_->GetAllowlist(ctx_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // Adding and removing pass the list on as decoded: absent stays absent.
  auto added = client_->AddAllowlistDomain(ctx_, "a.test");
  ASSERT_TRUE(added);
  // Both calls are answered with {}, so each result holds an empty optional rather than an empty
  // list.
  EXPECT_FALSE(added->has_value());
  auto removed = client_->RemoveAllowlistDomain(ctx_, "a.test");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->has_value());
}

// Answers are looked up by full target, so the audit entry keyed with ?limit=2 also checks that
// the count reaches the query.
TEST_F(Endpoints, AnswersDecode) {
  answers_ = {
      {"/v1/servers",
       R"({"servers":[{"id":"de-1","country_code":"DE","hostname":"h","endpoint":"127.0.0.1:51820","wg_public_key":"k","load_pct":0}]})"},
      {"/v1/connect",
       R"({"device_id":"d1","endpoint":"127.0.0.1:51820","wg_conf":"[Interface]\n","pqc_agent_encap_key":"QUJD","pqc_ciphertext1":"REVG","pqc_requires_finalize":true})"},
      {"/v1/account/dns-allowlist/b.test", R"({"domains":["a.test"]})"},
      {"/v1/account/audit?limit=2",
       R"({"events":[{"id":7,"event":"login","metadata":{"ip":"127.0.0.1","n":2},"created_at":"t"}]})"},
  };
  auto servers = client_->ListServers(ctx_);
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 1u);
  // Re-encoding drops the zero load_pct, as in the records tests.
  EXPECT_EQ(
      json::Marshal((*servers)[0]),
      R"({"id":"de-1","country_code":"DE","hostname":"h","endpoint":"127.0.0.1:51820","wg_public_key":"k"})");
  auto conn = client_->ConnectPQC(ctx_, "pk", "de-1", "windows", "ek");
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->DeviceID, "d1");
  EXPECT_EQ(conn->WGConf, "[Interface]\n");
  // The ciphertext field keeps the text exactly as the server sent it.
  EXPECT_EQ(conn->PQCCiphertext1, "REVG");
  EXPECT_TRUE(conn->PQCRequiresFinalize);
  auto removed = client_->RemoveAllowlistDomain(ctx_, "b.test");
  ASSERT_TRUE(removed);
  ASSERT_TRUE(removed->has_value());
  EXPECT_EQ(**removed, std::vector<std::string>{"a.test"});
  auto audit = client_->ListAudit(ctx_, 2);
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].ID, 7);
  // Metadata values keep their JSON type: n compares equal to the number 2.
  EXPECT_EQ((*audit)[0].Metadata.at("n"), 2);
}

}  // namespace
}  // namespace norvessa::api
