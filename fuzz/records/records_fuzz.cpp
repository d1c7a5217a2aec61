// An account-service answer body, read the way the client reads one: its first JSON value, then
// that value decoded into the record the endpoint expects. The first byte picks the record; the
// rest is the body. A record that decodes must encode and decode again to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "api/records.h"

namespace {

using namespace norvessa;

template <class R>
void Decode(const json::Value& v) {
  R rec{};
  if (!json::FromValue(v, rec)) return;
  json::Value again = json::ToValue(rec);
  R back{};
  if (!json::FromValue(again, back) || json::ToValue(back) != again) __builtin_trap();
}

// The wrapped lists, as the endpoints that answer with them read them.
struct serversAnswer {
  std::vector<api::ServerEntry> servers;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("servers", &serversAnswer::servers)};
  }
};
struct sessionsAnswer {
  std::vector<api::SessionEntry> sessions;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("sessions", &sessionsAnswer::sessions)};
  }
};
struct eventsAnswer {
  std::vector<api::AuditEntry> events;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("events", &eventsAnswer::events)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto v = api::DecodeFirstValue(body);
  if (!v) return 0;
  switch (data[0] % 12) {
    case 0:
      Decode<api::tokenPair>(*v);
      break;
    case 1:
      Decode<api::Me>(*v);
      break;
    case 2:
      Decode<serversAnswer>(*v);
      break;
    case 3:
      Decode<api::ConnectResponse>(*v);
      break;
    case 4:
      Decode<api::DevicePrefs>(*v);
      break;
    case 5:
      Decode<api::UserPrefs>(*v);
      break;
    case 6:
      Decode<api::BandwidthTodayResponse>(*v);
      break;
    case 7:
      Decode<api::WhatIsMyIPResponse>(*v);
      break;
    case 8:
      Decode<sessionsAnswer>(*v);
      break;
    case 9:
      Decode<eventsAnswer>(*v);
      break;
    case 10:
      Decode<api::AllowlistResponse>(*v);
      break;
    default:
      Decode<api::errorBody>(*v);
      break;
  }
  return 0;
}
