// File: core/log.h
//
// The structured logger: one logfmt line per record on standard error,
//   time=2026-12-15T04:07:36.123Z level=WARN msg="toast push failed" title="Norvessa error" err="..."
// Values are quoted when they hold a blank, a quote, "=", or a control character, with Go-style
// escapes. Records are written whole; concurrent callers never interleave within a line.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace norvessa::log {

using Attr = std::pair<std::string_view, std::string_view>;

void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Info(std::string_view msg, std::initializer_list<Attr> attrs = {});

// The line for one record, without the final newline (exposed for tests).
std::string FormatRecord(std::string_view level, std::string_view msg,
                         std::initializer_list<Attr> attrs);

// Sends records to `sink` instead of standard error (tests); an empty function restores it.
void SetSink(std::function<void(const std::string& line)> sink);

}  // namespace norvessa::log
