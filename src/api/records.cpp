#include "api/records.h"

#include <regex>

namespace norvessa::api {

Result<> Timestamp::FromJson(const J::Value& v, Timestamp& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail("cannot decode " + J::TypeName(v) + " as RFC 3339 time");
  const auto& s = v.get_ref<const std::string&>();
  static const std::regex rfc3339(
      R"(\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2}))");
  if (!std::regex_match(s, rfc3339)) return Fail("parsing time \"" + s + "\" as RFC 3339: invalid");
  out.text = s;
  return {};
}

}  // namespace norvessa::api
