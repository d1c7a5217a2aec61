// File: core/win32.h
//
// Helpers for the Windows backends only: UTF-8 <-> UTF-16 for the wide system calls (texts in
// this codebase are UTF-8), and Windows error codes as Error values whose text is the system's
// message ("the system cannot find the file specified") with the code as a WinError payload.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace norvessa::win32 {

struct WinError {
  unsigned long code;
};

// The system's text for `code` (first letter lower case, no trailing period or line break).
Error SystemError(unsigned long code);
// SystemError(GetLastError()).
Error LastError();

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

}  // namespace norvessa::win32
