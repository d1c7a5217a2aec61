// The Credential Manager store, run as a Windows program (under Wine in CI). A second
// instance of this program, started with --print-tokens, reads what the first one wrote.
#include <windows.h>

#include <gtest/gtest.h>
#include <wincred.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "keychain/keychain.h"

namespace norvessa::keychain {
namespace {

// The raw credential as the system holds it, or nullopt when there is none.
struct RawCred {
  // Each wide character is narrowed to one char, which keeps ASCII user names such as "norvessa"
  // intact.
  std::string user;
  std::string blob;
  DWORD persist = 0;
  DWORD flags = 0;
  bool has_comment = false;
  DWORD attributes = 0;
};

// Any failure of CredReadW, a missing credential included, yields nullopt.
std::optional<RawCred> ReadRaw(const wchar_t* target) {
  PCREDENTIALW c = nullptr;
  if (!::CredReadW(target, CRED_TYPE_GENERIC, 0, &c)) return std::nullopt;
  RawCred r;
  if (c->UserName != nullptr) {
    for (const wchar_t* p = c->UserName; *p; ++p) r.user += char(*p);
  }
  // Copies exactly CredentialBlobSize bytes, so an inner NUL is kept and no terminator is added.
  r.blob.assign(reinterpret_cast<const char*>(c->CredentialBlob), c->CredentialBlobSize);
  r.persist = c->Persist;
  r.flags = c->Flags;
  // A comment that is present but empty counts as no comment.
  r.has_comment = c->Comment != nullptr && *c->Comment != L'\0';
  r.attributes = c->AttributeCount;
  ::CredFree(c);
  // Every field was copied out before CredFree, so nothing in r points into the freed credential.
  return r;
}

class KeychainTest : public ::testing::Test {
 protected:
  // Clearing both before and after each test keeps credentials from leaking between tests or
  // outliving the run. A failing Clear on an empty store is ignored here.
  void SetUp() override { (void)store_.Clear(); }
  void TearDown() override { (void)store_.Clear(); }
  Store store_;
};

TEST_F(KeychainTest, SaveLoadClear) {
  auto empty = store_.Load();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Access, "");
  EXPECT_EQ(empty->Refresh, "");

  ASSERT_TRUE(store_.Save("acc-1", "ref-1"));
  ASSERT_TRUE(store_.Save("acc-2", "ref-2"));  // replaces both
  auto got = store_.Load();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Access, "acc-2");
  EXPECT_EQ(got->Refresh, "ref-2");

  ASSERT_TRUE(store_.Clear());
  // The target names are spelled out, so a renamed target in the store would fail here.
  EXPECT_FALSE(ReadRaw(L"Norvessa/AccessToken"));
  EXPECT_FALSE(ReadRaw(L"Norvessa/RefreshToken"));
  ASSERT_TRUE(store_.Clear());  // nothing stored: still success
}

TEST_F(KeychainTest, CredentialHoldsTheTokenBytesExactly) {
  // UTF-8 of "é€😀" plus a NUL inside: stored as these bytes, no terminator or encoding.
  const std::string token = "t\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + std::string(1, '\0') + "z";
  ASSERT_TRUE(store_.Save(token, ""));
  auto raw = ReadRaw(L"Norvessa/AccessToken");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->blob, token);
  EXPECT_EQ(raw->user, "norvessa");
  // Local-machine persistence: the credential stays for this user across logons.
  EXPECT_EQ(raw->persist, DWORD(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(raw->flags, 0u);
  EXPECT_FALSE(raw->has_comment);
  EXPECT_EQ(raw->attributes, 0u);
  auto refresh = ReadRaw(L"Norvessa/RefreshToken");
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->blob, "");  // an empty token is an empty blob

  auto got = store_.Load();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Access, token);
  EXPECT_EQ(got->Refresh, "");
}

TEST_F(KeychainTest, OnlyRefreshStored) {
  ASSERT_TRUE(store_.Save("a", "r"));
  // Deletes the access credential directly, leaving only the refresh token in place.
  ASSERT_TRUE(::CredDeleteW(L"Norvessa/AccessToken", CRED_TYPE_GENERIC, 0));
  auto got = store_.Load();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Access, "");
  EXPECT_EQ(got->Refresh, "r");
}

// Starts this program again with --print-tokens and returns what it printed.
std::string RunSecondInstance() {
  // GetModuleFileNameW returns the path length without its terminator. The path is quoted so that
  // spaces in it keep it as one argument.
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(self, n) + L"\" --print-tokens";
  // The pipe handles are inheritable so the child receives the write end. The read end is then
  // made uninheritable, so the child never holds it.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!::CreatePipe(&rd, &wr, &sa, 0)) return "pipe failed";
  ::SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = wr;
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, so it gets a writable, NUL-terminated copy.
  std::vector<wchar_t> line(cmd.begin(), cmd.end());
  line.push_back(L'\0');
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
    ::CloseHandle(rd);
    ::CloseHandle(wr);
    return "CreateProcess failed";
  }
  ::CloseHandle(wr);
  std::string out;
  char buf[256];
  DWORD got = 0;
  while (::ReadFile(rd, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  ::WaitForSingleObject(pi.hProcess, 30000);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(rd);
  // The error strings above can never equal two hex fields, so a failed launch fails the
  // comparison.
  return out;
}

// Hex on both sides compares bytes, and the ä and ö of the access token must arrive unchanged
// across processes.
TEST_F(KeychainTest, SecondInstanceReadsWhatTheFirstWrote) {
  const std::string access = "access-\xc3\xa4\xc3\xb6", refresh = "refresh-token";
  ASSERT_TRUE(store_.Save(access, refresh));
  EXPECT_EQ(RunSecondInstance(),
            encoding::HexEncode(
                std::span(reinterpret_cast<const uint8_t*>(access.data()), access.size())) +
                " " +
                encoding::HexEncode(
                    std::span(reinterpret_cast<const uint8_t*>(refresh.data()), refresh.size())));
}

}  // namespace
}  // namespace norvessa::keychain

int main(int argc, char** argv) {
  // The second-instance mode runs before gtest parses the flags. Its output has no newline, so it
  // matches the expected string exactly.
  if (argc == 2 && std::strcmp(argv[1], "--print-tokens") == 0) {
    auto t = norvessa::keychain::Store().Load();
    auto hex = [](const std::string& s) {
      return norvessa::encoding::HexEncode(
          std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    };
    std::printf("%s %s", hex(t->Access).c_str(), hex(t->Refresh).c_str());
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
