// File: netns/appstack.h
//
// The whole program in the test world: Xvfb (or the caller's display) and a session bus on a
// socket file, norvessa-tunneld and the real program with its dev bridge in the client
// namespace, the account stand-in in real-exit mode on the exit's "internet" address (the
// underlay's own subnet stays direct under the tunnel's policy routing, as a LAN does).
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "world.h"

namespace norvessa::netns {

class AppStack {
 public:
  static constexpr int kAccountPort = 8080;
  static constexpr int kBridgePort = 47123;
  // The DNS leak test's canary: the tunnel's DNS filters it, the underlay's "ISP" DNS does not.
  static constexpr const char* kCanary = "ads.canary.test";

  // `display` empty starts an Xvfb of our own.
  AppStack(World& w, std::string display = "");
  ~AppStack();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // One bound call through the dev bridge, from inside the client namespace.
  std::optional<json::Value> Call(const std::string& name, json::Value args = json::Value::array(),
                                  int read_timeout_s = 30);
  // Why the last call gave nothing: the transport's error, or the status and body.
  std::string LastCallError() const { return last_call_error_; }
  // Signs in as the seed's demo user once the program has finished starting.
  bool Login();
  std::string Log(const std::string& name) const;
  const std::string& token() const { return token_; }
  const std::string& socket() const { return socket_; }
  // The tunnel service, for tests that kill it.
  Child& tunneld() { return tunneld_; }
  // Starts the tunnel service (again, after a test killed it); false when its socket does not
  // come within 10 s.
  bool StartTunneld();

 private:
  World& w_;
  std::string error_;
  std::string display_;
  std::string socket_;
  std::string token_;
  std::string last_call_error_;
  Child xvfb_, bus_, account_, tunneld_, app_;
};

}  // namespace norvessa::netns
