// File: svcapi/wiped_json.h
//
// The JSON tree that svcapi writes frames and payloads from. It is nlohmann's JSON with an
// allocator that wipes every block it gives back, so the copies of a record's strings in the
// tree, and the tree's own nodes, leave nothing readable in freed memory. Records map onto it
// as onto json::Value (core/json.h): fields in order, kOmitEmpty fields left out when empty.
//
// Private to svcapi; included by svcapi.h only because its writing templates need it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/encoding.h"
#include "core/json.h"

namespace norvessa::svcapi {

struct Bytes;

namespace wiped {

template <class T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    encoding::Wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

using String = std::basic_string<char, std::char_traits<char>, Allocator<char>>;
using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, String, bool, std::int64_t,
                                  std::uint64_t, double, Allocator>;

// The tree's text would be size() bytes: what Serialize writes, compact, with invalid UTF-8
// replaced as json::Marshal does.
size_t SerializedSize(const Json& j);
// Writes exactly SerializedSize(j) bytes into `out`, which must have that size.
void Serialize(const Json& j, std::span<uint8_t> out);

Json BytesValue(const Bytes& b);
// Any JSON value, as the stand-ins and tests write raw frames.
Json FromValue(const json::Value& v);

template <class T>
Json From(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return Json(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json(String(v.data(), v.size()));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return BytesValue(v);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return FromValue(v);
  } else if constexpr (json::IsOptional<T>::value) {
    if (!v) return Json(nullptr);
    return From(*v);
  } else if constexpr (json::IsVector<T>::value) {
    Json a = Json::array();
    a.get_ref<Json::array_t&>().reserve(v.size());
    for (const auto& e : v) a.push_back(From(e));
    return a;
  } else {
    static_assert(json::Record<T>, "type has no mapping in svcapi");
    Json o = Json::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if ((f.opts & json::kOmitEmpty) && json::IsEmpty(m)) return;
                o[f.key] = From(m);
              }(),
              ...);
        },
        T::JsonFields());
    return o;
  }
}

}  // namespace wiped
}  // namespace norvessa::svcapi
