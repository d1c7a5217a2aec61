// The admin channel: one JSON command per line on "<socket>.admin", one JSON reply line.
#include <cstdint>

#include "tunnel.h"

namespace norvessa::devstack::tunnel {

namespace {

namespace S = svcapi;

// Every reply has "ok"; "error" is added only when a message is given.
json::Value Reply(bool ok, std::string_view error = "") {
  json::Value v = json::Value::object();
  v["ok"] = ok;
  if (!error.empty()) v["error"] = std::string(error);
  return v;
}

std::string Dump(const json::Value& v) {
  // Invalid UTF-8 in strings is replaced rather than making dump throw.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

json::Value Recorded(const std::optional<S::ConnectRequest>& req) {
  // A connect request not yet seen shows as null.
  return req ? json::ToValue(*req) : json::Value(nullptr);
}

}  // namespace

std::string Service::Admin(std::string_view line) {
  auto parsed = json::Parse(line);
  // Anything but an object with a string "cmd" gets this one fixed error.
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string())
    return Dump(Reply(false, "want one JSON object with a \"cmd\" string per line"));
  const std::string cmd = (*parsed)["cmd"];
  json::Value out = Reply(true);

  if (cmd == "fault") {
    Fault f;
    if (auto r = json::FromValue(*parsed, f); !r) return Dump(Reply(false, r.error().message()));
    if (auto r = ValidateFault(f); !r) return Dump(Reply(false, r.error().message()));
    // busy is read before f is moved into fault_.
    const bool busy = f.mode == "busy";
    {
      std::lock_guard lock(mu_);
      fault_ = std::move(f);
    }
    // Callbacks run after mu_ is released. on_busy_ fires for every accepted fault, busy or not,
    // so a new fault of another mode also ends busy.
    if (on_busy_) on_busy_(busy);
    if (on_change_) on_change_();
  } else if (cmd == "drop") {
    std::lock_guard lock(mu_);
    tunnel_ = Tunnel{};
  } else if (cmd == "health") {
    // health defaults to "ok", and dns_overridden and captive_portal default to false, so each
    // health command sets all three.
    const auto h = parsed->value("health", std::string("ok"));
    if (h != "ok" && h != "stale" && h != "offline")
      return Dump(Reply(false, "health: \"ok\", \"stale\" or \"offline\""));
    std::lock_guard lock(mu_);
    tunnel_.health = h;
    tunnel_.dns_overridden = parsed->value("dns_overridden", false);
    tunnel_.captive_portal = parsed->value("captive_portal", false);
  } else if (cmd == "last_connect") {
    std::lock_guard lock(mu_);
    out["accepted"] = Recorded(accepted_);
    out["received"] = Recorded(received_);
  } else if (cmd == "stats") {
    std::lock_guard lock(mu_);
    json::Value counts = json::Value::object();
    // stats copies the counters, the connection state and the current fault under one lock.
    for (const auto& [kind, n] : counts_) counts[kind] = n;
    out["requests"] = std::move(counts);
    out["connected"] = tunnel_.up;
    out["fault"] = json::ToValue(fault_);
  } else {
    return Dump(Reply(false, "unknown command \"" + cmd + "\""));
  }
  return Dump(out);
}

}  // namespace norvessa::devstack::tunnel
