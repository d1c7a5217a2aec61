/*
 * Converts Windows error codes to Error values carrying the system's message text, and converts
 * between UTF-8 and UTF-16 with the two-pass size-then-fill Win32 calls. An empty input or a
 * failed size query gives an empty string.
 */
#include <windows.h>

#include "core/win32.h"

namespace norvessa::win32 {

Error SystemError(unsigned long code) {
  wchar_t* buf = nullptr;
  // US English is asked for first, so messages read the same whatever the system language.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf),
      0, nullptr);
  if (n == 0) {
    // Language 0 lets the system pick when no English text is installed.
    n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  std::string text;
  if (n > 0 && buf != nullptr) text = Utf8(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  // Trailing line breaks, blanks and periods go, so "The system cannot find the file
  // specified.\r\n" ends as "the system cannot find the file specified" after the next lines.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  // A code with no message still yields text, as "windows error 1234".
  if (text.empty()) text = "windows error " + std::to_string(code);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return Error::WithPayload(std::move(text), WinError{code});
}

Error LastError() { return SystemError(::GetLastError()); }

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr,
                                nullptr);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  if (n > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), out.data(), n, nullptr,
                          nullptr);
  return out;
}

}  // namespace norvessa::win32
