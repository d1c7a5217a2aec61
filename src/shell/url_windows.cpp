/*
 * Accepts a URL only when WinHttpCrackUrl splits it, its scheme is HTTP or HTTPS and its host part
 * is non-empty; every refusal is the one shared error.
 */
#include <windows.h>
#include <winhttp.h>

#include <string>

#include "core/win32.h"
#include "shell/shell.h"

namespace norvessa::shell {

Result<> CheckOpenableURL(std::string_view url) {
  static const Error kRefused("shell: open url: only http and https addresses can be opened");
  // Refused before conversion, so text after a NUL cannot differ from what is checked.
  if (url.find('\0') != std::string_view::npos) return Fail(kRefused);
  std::wstring wide = win32::Wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A nonzero length with a null pointer makes the call point each part into `wide` and report its
  // length, so a missing host reads as length 0.
  parts.dwSchemeLength = DWORD(-1);
  parts.dwHostNameLength = DWORD(-1);
  parts.dwUrlPathLength = DWORD(-1);
  parts.dwExtraInfoLength = DWORD(-1);
  // Only absolute http and https addresses crack; any other scheme is refused by the call.
  if (!WinHttpCrackUrl(wide.c_str(), DWORD(wide.size()), 0, &parts)) return Fail(kRefused);
  bool ok = (parts.nScheme == INTERNET_SCHEME_HTTP || parts.nScheme == INTERNET_SCHEME_HTTPS) &&
            parts.dwHostNameLength > 0;
  if (!ok) return Fail(kRefused);
  return {};
}

}  // namespace norvessa::shell
