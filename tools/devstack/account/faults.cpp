/*
 * Parses a fault spec of the form "METHOD /path [options] [body=...]" into a Fault, and matches
 * text against glob patterns where '*' stands for any run of characters. ParseFault takes the
 * first two space-separated words as method and pattern, then hands each later word to
 * ApplyOption. It stops at the first word that starts with "body=", which takes the rest of the
 * spec verbatim. Options are an action word, a type=, or an integer key checked against its range
 * by ParseInt.
 */
#include <charconv>

#include "account.h"

namespace norvessa::devstack::account {
namespace {

Result<int> ParseInt(std::string_view key, std::string_view v, int lo, int hi) {
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The end-pointer check rejects trailing junk such as "500x", and the range check rejects values
  // like status=99, which is below 100.
  if (ec != std::errc() || p != v.data() + v.size() || v.empty() || n < lo || n > hi)
    return Fail("fault: " + std::string(key) + " wants a number from " + std::to_string(lo) +
                " to " + std::to_string(hi) + ", got \"" + std::string(v) + "\"");
  return n;
}

const std::map<std::string_view, FaultAction> kActions = {
    {"truncate", FaultAction::kTruncate},
    {"malformed", FaultAction::kMalformed},
    {"drop", FaultAction::kDrop},
};

// Only spaces separate words, not tabs. On empty or all-space input it returns an empty word and
// empties rest.
std::string_view NextWord(std::string_view& rest) {
  size_t b = rest.find_first_not_of(' ');
  if (b == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(b);
  size_t e = rest.find(' ');
  std::string_view w = rest.substr(0, e);
  rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
  return w;
}

// Action words are matched whole before any key=value split. A later option overwrites an earlier
// one, so "drop truncate" leaves kTruncate.
Result<> ApplyOption(Fault& f, std::string_view word) {
  if (auto a = kActions.find(word); a != kActions.end()) {
    f.Action = a->second;
    return {};
  }
  auto eq = word.find('=');
  if (eq == std::string_view::npos)
    return Fail("fault: unknown option \"" + std::string(word) + "\"");
  std::string_view key = word.substr(0, eq), val = word.substr(eq + 1);
  if (key == "type") {
    f.ContentType = std::string(val);
    return {};
  }
  // Starts as a failure so that only the three integer branches below ever assign to it.
  Result<int> n = Fail("");
  int* target = nullptr;
  if (key == "status") {
    n = ParseInt(key, val, 100, 599), target = &f.Status;
  } else if (key == "delay") {
    n = ParseInt(key, val, 0, 120000), target = &f.DelayMs;
  } else if (key == "times") {
    n = ParseInt(key, val, 1, 1000000), target = &f.Remaining;
  } else {
    return Fail("fault: unknown option \"" + std::string(key) + "\"");
  }
  if (!n) return Fail(n.error());
  *target = *n;
  return {};
}

}  // namespace

// Backtracks only to the most recent '*', widening it by one character on each mismatch. For
// pattern "/a*c" against "/abc", 'c' fails against 'b', so the star takes "b" and 'c' then
// matches.
bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<Fault> ParseFault(std::string_view spec) {
  Fault f;
  f.Spec = std::string(spec);
  std::string_view rest = spec;
  f.Method = std::string(NextWord(rest));
  f.Pattern = std::string(NextWord(rest));
  if (f.Method.empty() || f.Pattern.empty() || f.Pattern.front() != '/')
    return Fail("fault: want \"METHOD /path [options]\", got \"" + std::string(spec) + "\"");
  while (true) {
    size_t b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) break;
    // Since body= swallows everything after it, spaces included, it must come last; any words
    // after it become part of the body.
    if (rest.substr(b).starts_with("body=")) {
      f.Body = std::string(rest.substr(b + 5));
      break;
    }
    if (auto r = ApplyOption(f, NextWord(rest)); !r) return Fail(r.error());
  }
  // A default is set only for a body without type=. A body starting with '{' or '[' gets
  // application/json; anything else, including an empty body, gets text/html.
  if (f.Body && f.ContentType.empty()) {
    bool looks_json = !f.Body->empty() && (f.Body->front() == '{' || f.Body->front() == '[');
    f.ContentType = looks_json ? "application/json" : "text/html";
  }
  return f;
}

}  // namespace norvessa::devstack::account
