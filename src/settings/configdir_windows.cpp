#include <windows.h>

#include <shlobj.h>

#include "core/win32.h"
#include "settings/settings.h"

namespace norvessa::settings {

// The folder that %APPDATA% names; without it, the roaming application-data known folder.
Result<std::string> UserConfigDir() {
  wchar_t buf[32768];
  DWORD n = ::GetEnvironmentVariableW(L"APPDATA", buf, DWORD(std::size(buf)));
  if (n > 0 && n < std::size(buf)) return win32::Utf8(std::wstring_view(buf, n));
  PWSTR known = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &known);
  std::string out;
  if (SUCCEEDED(hr) && known != nullptr) out = win32::Utf8(known);
  ::CoTaskMemFree(known);
  if (out.empty()) return Fail("%AppData% is not defined");
  return out;
}

}  // namespace norvessa::settings
