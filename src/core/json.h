// File: core/json.h
//
// JSON record mapping over nlohmann::ordered_json. A record declares its fields once:
//
//   struct ServerEntry {
//     std::string ID, City;
//     int64_t LoadPct = 0;
//     static constexpr auto JsonFields() {
//       return std::tuple{json::F("id", &ServerEntry::ID),
//                         json::F("city", &ServerEntry::City, json::kOmitEmpty),
//                         json::F("load_pct", &ServerEntry::LoadPct, json::kOmitEmpty)};
//     }
//   };
//
// and gets: writing in field order; omission of empty values (empty text, 0, false, empty or
// absent list, absent record) for fields marked kOmitEmpty; an absent list
// (std::optional<std::vector<T>> without a value) written as null; reading that ignores unknown
// keys, leaves missing or null members as they are, and fails on a member of the wrong JSON
// type with a message naming the member. Field types: std::string, bool, integers, nested
// records, std::vector<T>, std::optional<std::vector<T>>, std::optional<Record>, json::Value
// (any JSON), std::map<std::string, json::Value>, and any type with its own
// `static Result<> FromJson(const Value&, T&)` and `Value ToJson() const`.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace norvessa::json {

using Value = nlohmann::ordered_json;

inline constexpr int kAlways = 0;
inline constexpr int kOmitEmpty = 1;

template <class R, class M>
struct Field {
  const char* key;
  M R::*member;
  int opts;
};

template <class R, class M>
constexpr Field<R, M> F(const char* key, M R::*member, int opts = kAlways) {
  return Field<R, M>{key, member, opts};
}

template <class T>
concept Record = requires { T::JsonFields(); };

template <class T>
concept Custom = requires(const T& t, const Value& v, T& out) {
  { t.ToJson() } -> std::convertible_to<Value>;
  { T::FromJson(v, out) } -> std::same_as<Result<>>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---- writing ----

template <class T>
Value ToValue(const T& v);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsVector<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return true;
    if constexpr (IsVector<typename T::value_type>::value) return v->empty();
    return false;
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null() || (v.is_structured() && v.empty()) ||
           (v.is_string() && v.template get_ref<const std::string&>().empty());
  } else if constexpr (std::is_same_v<T, std::map<std::string, Value>>) {
    return v.empty();
  } else if constexpr (requires { v.IsEmpty(); }) {
    return v.IsEmpty();
  } else {
    return false;  // records are never empty
  }
}

template <class T>
Value ToValue(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> ||
                std::is_same_v<T, std::string>) {
    return Value(v);
  } else if constexpr (IsVector<T>::value) {
    Value a = Value::array();
    for (const auto& e : v) a.push_back(ToValue(e));
    return a;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return Value(nullptr);
    return ToValue(*v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::map<std::string, Value>>) {
    Value o = Value::object();
    for (const auto& [k, e] : v) o[k] = e;
    return o;
  } else if constexpr (Custom<T>) {
    return v.ToJson();
  } else {
    static_assert(Record<T>, "type has no JSON mapping");
    Value o = Value::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if ((f.opts & kOmitEmpty) && IsEmpty(m)) return;
                o[f.key] = ToValue(m);
              }(),
              ...);
        },
        T::JsonFields());
    return o;
  }
}

// Compact JSON text. Invalid UTF-8 in strings is replaced, never an error.
template <class T>
std::string Marshal(const T& v) {
  return ToValue(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Two-space indented JSON text without a final newline (the program's own files).
template <class T>
std::string MarshalIndent(const T& v) {
  return ToValue(v).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- reading ----

std::string TypeName(const Value& v);
Error TypeError(std::string_view member, std::string_view want, const Value& got);

template <class T>
Result<> FromValue(const Value& j, T& out, std::string_view path = "");

inline std::string Join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return std::string(path) + "." + std::string(key);
}

template <class T>
Result<> FromValue(const Value& j, T& out, std::string_view path) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Fail(TypeError(path, "bool", j));
    out = j.template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_integer()) {
      if constexpr (std::is_unsigned_v<T>) {
        if (j.is_number_unsigned()) {
          auto u = j.template get<std::uint64_t>();
          if (u > std::numeric_limits<T>::max()) return Fail(TypeError(path, "integer in range", j));
          out = T(u);
        } else {
          return Fail(TypeError(path, "unsigned integer", j));
        }
      } else {
        if (j.is_number_unsigned() &&
            j.template get<std::uint64_t>() > std::uint64_t(std::numeric_limits<T>::max()))
          return Fail(TypeError(path, "integer in range", j));
        auto s = j.template get<std::int64_t>();
        if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max())
          return Fail(TypeError(path, "integer in range", j));
        out = T(s);
      }
    } else {
      return Fail(TypeError(path, "integer", j));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return Fail(TypeError(path, "number", j));
    out = j.template get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return Fail(TypeError(path, "string", j));
    out = j.template get_ref<const std::string&>();
  } else if constexpr (IsVector<T>::value) {
    if (j.is_null()) return {};
    if (!j.is_array()) return Fail(TypeError(path, "array", j));
    T tmp;
    tmp.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type e{};
      std::string p = std::string(path) + "[" + std::to_string(i) + "]";
      if (auto r = FromValue(j[i], e, p); !r) return r;
      tmp.push_back(std::move(e));
    }
    out = std::move(tmp);
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type e{};
    if (auto r = FromValue(j, e, path); !r) return r;
    out = std::move(e);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = j;
  } else if constexpr (std::is_same_v<T, std::map<std::string, Value>>) {
    if (j.is_null()) return {};
    if (!j.is_object()) return Fail(TypeError(path, "object", j));
    out.clear();
    for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = it.value();
  } else if constexpr (Custom<T>) {
    if (auto r = T::FromJson(j, out); !r) {
      if (path.empty()) return r;
      return Fail(Error::Wrap("json: member \"" + std::string(path) + "\"", r.error()));
    }
  } else {
    static_assert(Record<T>, "type has no JSON mapping");
    if (j.is_null()) return {};
    if (!j.is_object()) return Fail(TypeError(path, "object", j));
    Result<> res;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!res) return;
                auto it = j.find(f.key);
                if (it == j.end() || it->is_null()) return;
                res = FromValue(*it, out.*(f.member), Join(path, f.key));
              }(),
              ...);
        },
        T::JsonFields());
    return res;
  }
  return {};
}

// Parses one JSON text (the whole input; only white space may follow the value).
Result<Value> Parse(std::string_view text);

template <class T>
Result<> Unmarshal(std::string_view text, T& out) {
  auto v = Parse(text);
  if (!v) return Fail(v.error());
  return FromValue(*v, out);
}

}  // namespace norvessa::json
