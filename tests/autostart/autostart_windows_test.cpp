// The Run key backend, run as a Windows program (under Wine in CI).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "autostart/autostart.h"
#include "core/error.h"

namespace norvessa::autostart {
namespace {

// The per-user Run key that Enable, Disable and IsEnabled use; ReadValue and the REG_DWORD test
// open it directly to see what the backend really stored.
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// One registry value as read back: its type and, only when that type is REG_SZ, its characters.
struct RawValue {
  DWORD type = 0;
  std::wstring text;
};

// Reads the backend's value from the Run key; nullopt when the key cannot be opened or the value
// is absent, which is how a test sees that Disable removed it.
std::optional<RawValue> ReadValue() {
  HKEY key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return std::nullopt;
  wchar_t buf[4096];
  // size goes in as the buffer's byte count and comes back as the number of bytes stored.
  DWORD size = sizeof buf, type = 0;
  LSTATUS rc =
      ::RegQueryValueExW(key, L"Norvessa", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  RawValue v{type, {}};
  // size is in bytes, so dividing by sizeof(wchar_t) gives characters, terminator included; e.g.
  // 40 bytes become 20 characters. For any other type the text stays empty.
  if (type == REG_SZ) v.text.assign(buf, size / sizeof(wchar_t));
  return v;
}

class AutostartTest : public ::testing::Test {
 protected:
  // Every test starts with no value present, and a failing Disable stops the test before its body
  // runs.
  void SetUp() override { ASSERT_TRUE(Disable()); }
  void TearDown() override {
    // The real executable locator goes back before the value is removed, so a fake path set by one
    // test never reaches the next.
    SetExecutableLocatorForTest({});
    (void)Disable();
  }
};

TEST_F(AutostartTest, EnableWritesTheQuotedPathAndSilent) {
  EXPECT_FALSE(IsEnabled());
  ASSERT_TRUE(Enable());
  ASSERT_TRUE(Enable());  // twice: still one value
  EXPECT_TRUE(IsEnabled());
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  auto v = ReadValue();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, DWORD(REG_SZ));
  // The stored string includes its terminator.
  EXPECT_EQ(v->text, L"\"" + std::wstring(self, n) + L"\" --silent" + std::wstring(1, L'\0'));

  ASSERT_TRUE(Disable());
  EXPECT_FALSE(IsEnabled());
  EXPECT_FALSE(ReadValue());
  ASSERT_TRUE(Disable());  // never written: success
}

TEST_F(AutostartTest, MovedProgramStaysEnabledUntilRewritten) {
  // Enable stores this fake path; with the real locator back the test expects IsEnabled still
  // true, though the stored path is not the running program's.
  SetExecutableLocatorForTest([] { return Result<std::string>("C:\\Old Place\\norvessa.exe"); });
  ASSERT_TRUE(Enable());
  SetExecutableLocatorForTest({});
  EXPECT_TRUE(IsEnabled());
  // The path arrives as UTF-8; the expected wide string shows Enable storing it converted to
  // UTF-16.
  SetExecutableLocatorForTest(
      [] { return Result<std::string>("C:\\Programme\\N\xc3\xb6rvessa\\norvessa.exe"); });
  ASSERT_TRUE(Enable());
  auto v = ReadValue();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text, std::wstring(L"\"C:\\Programme\\N\u00f6rvessa\\norvessa.exe\" --silent") +
                         std::wstring(1, L'\0'));
}

TEST_F(AutostartTest, NonStringValueIsNotEnabledAndEnableReplacesIt) {
  HKEY key;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr),
            ERROR_SUCCESS);
  DWORD one = 1;
  ASSERT_EQ(
      ::RegSetValueExW(key, L"Norvessa", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), sizeof one),
      ERROR_SUCCESS);
  ::RegCloseKey(key);
  EXPECT_FALSE(IsEnabled());
  ASSERT_TRUE(Enable());
  EXPECT_TRUE(IsEnabled());
  auto v = ReadValue();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, DWORD(REG_SZ));
}

TEST_F(AutostartTest, LocateFailureIsWrapped) {
  SetExecutableLocatorForTest([] { return Result<std::string>(Fail("no module path")); });
  auto r = Enable();
  ASSERT_FALSE(r);
  // Enable puts "autostart: locate executable" before the locator's error and writes no value.
  EXPECT_EQ(r.error().message(), "autostart: locate executable: no module path");
  EXPECT_FALSE(IsEnabled());
}

}  // namespace
}  // namespace norvessa::autostart
