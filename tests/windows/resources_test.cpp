// The Windows program file's resources, read back from norvessa.exe as built and from this test
// program, which carries the same resource objects: the version record, the manifest (and, here,
// that the loader acted on it), and the icon group of six PNG images.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/buildinfo.h"
#include "core/win32.h"

namespace norvessa {
namespace {

std::wstring SelfPath() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// A file whose resources are read: this program, or the built program loaded as data only.
struct Image {
  std::string name;
  std::wstring path;
  HMODULE module = nullptr;
};

// Loaded once for all the tests of this process.
const std::vector<Image>& Images() {
  static const std::vector<Image> images = [] {
    std::vector<Image> out{{"test program", SelfPath(), nullptr}};
    std::wstring program = win32::Wide(NORVESSA_PROGRAM_FILE);
    HMODULE m = LoadLibraryExW(program.c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    EXPECT_NE(m, nullptr) << NORVESSA_PROGRAM_FILE << ": error " << GetLastError();
    if (m) out.push_back({"norvessa.exe", program, m});
    return out;
  }();
  return images;
}

std::string Resource(HMODULE module, LPCWSTR type, int id) {
  HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(id), type);
  if (!res) return "";
  HGLOBAL data = LoadResource(module, res);
  auto* bytes = static_cast<const char*>(LockResource(data));
  return bytes ? std::string(bytes, SizeofResource(module, res)) : "";
}

void ExpectVersionRecord(const std::wstring& file) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
  ASSERT_GT(size, 0u);
  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(fixed->dwFileVersionMS, fixed->dwProductVersionMS);
  EXPECT_EQ(fixed->dwFileVersionLS, fixed->dwProductVersionLS);
  std::string version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                        std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                        std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 0);
  // A development build is 0.1.0; a release build's version text begins with its own.
  if (buildinfo::IsDev()) {
    EXPECT_EQ(version, "0.1.0");
  } else {
    EXPECT_EQ(buildinfo::Version().rfind(version, 0), 0u) << buildinfo::Version();
  }

  WORD* lang = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&lang), &len));
  ASSERT_GE(len, 4u);
  EXPECT_EQ(lang[0], 0x0409);
  EXPECT_EQ(lang[1], 1200);

  const std::pair<const wchar_t*, std::string> strings[] = {
      {L"CompanyName", "Norvessa"}, {L"FileDescription", "Norvessa"},
      {L"ProductName", "Norvessa"}, {L"Comments", "Free 10 Mbps privacy VPN"},
      {L"ProductVersion", version}, {L"FileVersion", version + ".0"},
  };
  for (const auto& [key, want] : strings) {
    std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + key;
    wchar_t* value = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &len))
        << win32::Utf8(key);
    EXPECT_EQ(win32::Utf8(value), want) << win32::Utf8(key);
  }
}

TEST(Resources, VersionRecord) {
  for (const auto& image : Images()) {
    SCOPED_TRACE(image.name);
    ExpectVersionRecord(image.path);
  }
}

TEST(Resources, ManifestAndTheLoaderActedOnIt) {
  for (const auto& image : Images()) {
    SCOPED_TRACE(image.name);
    std::string manifest = Resource(image.module, RT_MANIFEST, 1);
    ASSERT_FALSE(manifest.empty());
    const char* fragments[] = {
        R"(<assemblyIdentity type="win32" name="com.norvessa.Norvessa" version=")",
        R"(processorArchitecture="*"/>)",
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
        "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10 and 11
        ">true</dpiAware>",
        ">permonitorv2,system</dpiAwareness>",
        R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
        R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
        R"(publicKeyToken="6595b64144ccf1df")",
    };
    for (const char* f : fragments) EXPECT_NE(manifest.find(f), std::string::npos) << f;
  }

  // The loader read this program's: the process is DPI aware, and comctl32 comes from the
  // side-by-side assembly of version 6 (Wine's reports 5.81 from DllGetVersion even there, so the
  // place it was loaded from tells).
  EXPECT_TRUE(IsProcessDPIAware());
  HMODULE comctl = LoadLibraryW(L"comctl32.dll");
  ASSERT_NE(comctl, nullptr);
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(comctl, path, MAX_PATH);
  std::string loaded = win32::Utf8(path);
  for (auto& c : loaded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(loaded.find("microsoft.windows.common-controls_6595b64144ccf1df_6.0."),
            std::string::npos)
      << loaded;
}

void ExpectIconGroup(HMODULE module) {
  // A group directory: reserved, type 1, count, then 14-byte entries (width, height, colours,
  // reserved, planes, bit count, bytes, icon id).
  std::string group = Resource(module, RT_GROUP_ICON, 1);
  ASSERT_GE(group.size(), 6u);
  auto u16 = [&](const std::string& s, size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(s[at]) |
                                 static_cast<unsigned char>(s[at + 1]) << 8);
  };
  ASSERT_EQ(u16(group, 2), 1u);
  ASSERT_EQ(u16(group, 4), 6u);
  ASSERT_EQ(group.size(), 6u + 6 * 14);
  const int sizes[] = {256, 128, 64, 32, 24, 16};
  for (int i = 0; i < 6; ++i) {
    size_t e = 6 + 14 * i;
    int width = static_cast<unsigned char>(group[e]);
    EXPECT_EQ(width == 0 ? 256 : width, sizes[i]) << i;
    EXPECT_EQ(u16(group, e + 6), 32u) << i;
    std::string image = Resource(module, RT_ICON, static_cast<int>(u16(group, e + 12)));
    ASSERT_GT(image.size(), 26u) << i;
    // A PNG whose header says 8 bits per channel, RGBA.
    EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n") << i;
    EXPECT_EQ(image.substr(12, 4), "IHDR") << i;
    EXPECT_EQ(image[24], 8) << i;
    EXPECT_EQ(image[25], 6) << i;
  }
}

TEST(Resources, IconGroupOfSixPNGImages) {
  for (const auto& image : Images()) {
    SCOPED_TRACE(image.name);
    ExpectIconGroup(image.module);
  }
  HICON icon = static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, 48, 48, 0));
  EXPECT_NE(icon, nullptr);
  if (icon) DestroyIcon(icon);
}

}  // namespace
}  // namespace norvessa
