/*
 * Builds one logfmt line per record and hands it either to a sink installed by SetSink or to
 * standard error. FormatRecord assembles the line outside any lock: a timestamp, the level, the
 * message and each attribute in the order given, with every value passed through AppendValue. Emit
 * then takes g_mu for the whole delivery, so a sink swap never races a write and two records never
 * share a line. Error, Warn and Info differ only in the level text they pass.
 */
#include "core/log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <mutex>

namespace norvessa::log {
namespace {

std::mutex g_mu;
std::function<void(const std::string&)> g_sink;

// Quotes empty values and any byte up to and including space, a quote, "=" or DEL; bytes from 0x80
// up pass as they are, so UTF-8 text stays unquoted.
bool NeedsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (!NeedsQuote(v)) {
    out += v;
    return;
  }
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Other control bytes become two hex digits, so byte 0x01 is written as \x01.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

void Emit(std::string_view level, std::string_view msg, std::initializer_list<Attr> attrs) {
  // Formatting happens before the lock is taken, so only the delivery is serialised.
  std::string line = FormatRecord(level, msg, attrs);
  std::lock_guard lock(g_mu);
  // A sink gets the line without its newline; only the stderr path appends one.
  if (g_sink) {
    g_sink(line);
    return;
  }
  line += '\n';
  // Standard error is unbuffered: one call writes the whole line.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string FormatRecord(std::string_view level, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  // Cast to milliseconds so %S prints fractional seconds, as in 36.123.
  auto now =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  std::string out = fmt::format("time={:%Y-%m-%dT%H:%M:%S}Z level=", now);
  out += level;
  out += " msg=";
  AppendValue(out, msg);
  for (const auto& [k, v] : attrs) {
    out += ' ';
    out += k;
    out += '=';
    AppendValue(out, v);
  }
  return out;
}

void SetSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

void Error(std::string_view msg, std::initializer_list<Attr> attrs) { Emit("ERROR", msg, attrs); }
void Warn(std::string_view msg, std::initializer_list<Attr> attrs) { Emit("WARN", msg, attrs); }
void Info(std::string_view msg, std::initializer_list<Attr> attrs) { Emit("INFO", msg, attrs); }

}  // namespace norvessa::log
