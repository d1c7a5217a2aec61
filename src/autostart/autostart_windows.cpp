// The Run key backend: HKCU\Software\Microsoft\Windows\CurrentVersion\Run, value "Norvessa" =
// the quoted path of the running program and " --silent", as a REG_SZ.
#include <windows.h>

#include <vector>

#include "autostart/autostart.h"
#include "core/win32.h"

namespace norvessa::autostart {
namespace {

// Opened under HKEY_CURRENT_USER, so the entry affects only the current user's logons.
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"Norvessa";

// Empty until a test sets it; while empty, the module path is used.
ExecutableLocator& locatorOverride() {
  static ExecutableLocator fn;
  return fn;
}

Result<std::string> selfExecutable() {
  // When the buffer is too small GetModuleFileNameW truncates and returns its full size, so n
  // equal to the size doubles the buffer: 260, 520 and so on, failing once the size has reached
  // 32768.
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return Fail(win32::LastError());
    if (n < buf.size()) return win32::Utf8(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return Fail(win32::SystemError(ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> locateExecutable() {
  if (locatorOverride()) return locatorOverride()();
  return selfExecutable();
}

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h != nullptr) ::RegCloseKey(h);
  }
};

}  // namespace

void SetExecutableLocatorForTest(ExecutableLocator locate) {
  locatorOverride() = std::move(locate);
}

Result<> Enable() {
  auto exe = locateExecutable();
  if (!exe) return Fail(Error::Wrap("autostart: locate executable", exe.error()));
  Key key;
  LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                 &key.h, nullptr);
  if (rc != ERROR_SUCCESS)
    return Fail(Error::Wrap("autostart: open run key", win32::SystemError(DWORD(rc))));
  // The quotes keep a path with spaces as one argument.
  std::wstring data = L"\"" + win32::Wide(*exe) + L"\" --silent";
  rc = ::RegSetValueExW(key.h, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        DWORD((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS)
    return Fail(Error::Wrap("autostart: write run value", win32::SystemError(DWORD(rc))));
  return {};
}

Result<> Disable() {
  Key key;
  // A Run key that cannot be opened is treated as holding no entry.
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key.h) != ERROR_SUCCESS)
    return {};
  LSTATUS rc = ::RegDeleteValueW(key.h, kValueName);
  // A missing value is the system's file-not-found failure. Its code is tested rather than
  // its text, which differs between systems and languages.
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return {};
  return Fail(Error::Wrap("autostart: delete run value", win32::SystemError(DWORD(rc))));
}

bool IsEnabled() {
  Key key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key.h) != ERROR_SUCCESS)
    return false;
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS rc = ::RegQueryValueExW(key.h, kValueName, nullptr, &type, nullptr, &size);
  // Only the value's existence and string type are checked; its content is not read.
  return rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ);
}

}  // namespace norvessa::autostart
