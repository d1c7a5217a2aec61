// File: testutil/devstack.h
//
// Runs the two local stand-ins of norvessa-devstack for a test: the account service on a free
// loopback port (seeded from tools/devstack/seed.json) and the tunnel service on a socket in a
// temporary folder, with their admin channels. Both are stopped when the object goes away.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testutil/testutil.h"

namespace norvessa::testutil {

class Devstack {
 public:
  struct Options {
    bool account = true;
    bool tunnel = true;
    std::vector<std::string> account_args;  // e.g. --fault specs
  };
  Devstack() : Devstack(Options{}) {}
  explicit Devstack(Options opts);
  ~Devstack();

  const std::string& origin() const { return origin_; }  // http://127.0.0.1:PORT
  const std::string& socket() const { return socket_; }
  const TempDir& dir() const { return dir_; }

  // One request to the account service's admin endpoints; the parsed answer (null if none).
  nlohmann::json AccountAdmin(const std::string& method, const std::string& path,
                              const nlohmann::json& body = nullptr);
  // Requests the account service has seen with this method and path (from /__admin/requests).
  int CountRequests(const std::string& method, const std::string& path);
  // One command on the tunnel service's admin channel; its JSON reply.
  nlohmann::json TunnelAdmin(const nlohmann::json& command);

  // Stops the tunnel service (its socket disappears).
  void StopTunnel();

  static std::string Program();  // build/bin/norvessa-devstack

 private:
  TempDir dir_;
  std::string origin_;
  std::string socket_;
  std::unique_ptr<Process> account_;
  std::unique_ptr<Process> tunnel_;
};

}  // namespace norvessa::testutil
