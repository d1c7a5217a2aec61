// libcurl is opened by the first request, not before: a client made and left alone (the
// program at start, signed out) maps none of it. A program of its own, so no other test's
// request comes first.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "api/api.h"
#include "server.h"
#include "signed_in_store.h"

namespace norvessa::api {
namespace {

bool CurlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("/libcurl") != std::string::npos;
}

TEST(CurlLazy, OpenedByTheFirstRequestOnly) {
  testing::RecordingServer srv{[](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ip":"198.18.0.7"})", "application/json");
  }};
  auto client =
      Client::New(srv.URL(), /*devMode=*/true, std::make_shared<testing::SignedInStore>());
  client->RestoreFromStore();
  ASSERT_FALSE(CurlMapped());
  auto ip = client->WhatIsMyIP(Context::Background());
  ASSERT_TRUE(ip) << ip.error().message();
  EXPECT_TRUE(CurlMapped());
  // Later requests, from other threads too, use the same library.
  std::thread other([&] { EXPECT_TRUE(client->WhatIsMyIP(Context::Background())); });
  other.join();
}

}  // namespace
}  // namespace norvessa::api
