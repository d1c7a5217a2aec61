// What the tray's hooks were called with, in order, for the tray tests of every facility.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "testutil/testutil.h"
#include "tray/tray.h"

namespace norvessa::tray::testing {

class Calls {
 public:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool WaitCount(size_t n) {
    return testutil::WaitFor([&] { return Seen().size() >= n; }, std::chrono::seconds(5));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Hooks that note every action; no country list.
inline Hooks Recording(Calls& c) {
  Hooks h;
  h.QuickConnect = [&c] { c.Add("quick"); };
  h.ConnectTo = [&c](const std::string& id) { c.Add("to " + id); };
  h.Disconnect = [&c] { c.Add("disconnect"); };
  h.SetDNSFilter = [&c](bool on) { c.Add(on ? "dns on" : "dns off"); };
  h.SetLANAccess = [&c](bool on) { c.Add(on ? "lan on" : "lan off"); };
  h.ShowWindow = [&c] { c.Add("show"); };
  h.ShowSettings = [&c] { c.Add("settings"); };
  h.Quit = [&c] { c.Add("quit"); };
  return h;
}

}  // namespace norvessa::tray::testing
