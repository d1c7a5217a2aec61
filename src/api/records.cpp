/*
 * Checks the form of RFC 3339 time text and reads the first JSON value of a response body.
 * DecodeFirstValue rejects a blank body as end of stream before parsing, parses from a span stream
 * over the body without copying it, and trims the library's bracketed exception tag from parse
 * errors. Timestamp::FromJson accepts null, otherwise requires a string passing IsRFC3339 and
 * stores it unchanged.
 */
#include "api/records.h"

#include <span>
#include <spanstream>
#include <string_view>

namespace norvessa::api {
namespace {

// The form of an RFC 3339 time, "YYYY-MM-DDTHH:MM:SS[.F+](Z|+HH:MM|-HH:MM)" (T and Z in either
// case), checked in one pass: the text comes from a server, and its fraction may be long.
bool IsRFC3339(std::string_view s) {
  // i is the cursor shared by both lambdas; each advances it, so the && chain below reads the text
  // left to right.
  size_t i = 0;
  auto digits = [&](size_t n) {
    for (size_t k = 0; k < n; ++k, ++i) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    }
    return true;
  };
  auto one_of = [&](std::string_view set) {
    if (i >= s.size() || set.find(s[i]) == std::string_view::npos) return false;
    ++i;
    return true;
  };
  if (!(digits(4) && one_of("-") && digits(2) && one_of("-") && digits(2) && one_of("Tt") &&
        digits(2) && one_of(":") && digits(2) && one_of(":") && digits(2))) {
    return false;
  }
  if (one_of(".")) {
    // A dot must be followed by at least one digit, so ":00.Z" fails here; any number more is then
    // skipped.
    if (!digits(1)) return false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  if (one_of("Zz")) return i == s.size();
  return one_of("+-") && digits(2) && one_of(":") && digits(2) && i == s.size();
}

}  // namespace

Result<J::Value> DecodeFirstValue(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail(errors::EndOfStream());
  }
  std::ispanstream in(std::span<const char>(body.data(), body.size()));
  J::Value v;
  try {
    in >> v;
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Only text that starts with the exception tag and has "] " loses the tag; other text stays
    // whole.
    if (auto close = what.find("] ");
        what.starts_with("[json.exception") && close != std::string::npos)
      what = what.substr(close + 2);
    return Fail(Error("json: " + what));
  }
  return v;
}

Result<> Timestamp::FromJson(const J::Value& v, Timestamp& out) {
  // Null leaves out as it was rather than clearing it.
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail("cannot decode " + J::TypeName(v) + " as RFC 3339 time");
  const auto& s = v.get_ref<const std::string&>();
  if (!IsRFC3339(s)) return Fail("parsing time \"" + s + "\" as RFC 3339: invalid");
  out.text = s;
  return {};
}

}  // namespace norvessa::api
