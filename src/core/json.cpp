/*
 * Names a JSON value's kind and builds decode errors that name the member. It also wraps the
 * library parser so that a parse failure returns a Result instead of throwing.
 */
#include "core/json.h"

namespace norvessa::json {

std::string TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    default: return "value";
  }
}

Error TypeError(std::string_view member, std::string_view want, const Value& got) {
  // An empty path names the top-level value, as in "json: value: cannot decode string as bool".
  std::string where = member.empty() ? std::string("value") : "member \"" + std::string(member) + "\"";
  return Error("json: " + where + ": cannot decode " + TypeName(got) + " as " + std::string(want));
}

Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string what = e.what();
    // The text is cut after the first "] " only when it starts with the library's tag.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos)
      what = what.substr(close + 2);
    return Fail("json: " + what);
  }
}

}  // namespace norvessa::json
