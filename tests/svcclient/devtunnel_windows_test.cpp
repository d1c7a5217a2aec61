// The tunnel-service client against the devstack's tunnel stand-in over a real named pipe, both
// Windows programs (under Wine in CI). The stand-in, norvessa-devtunnel.exe, lies beside this
// test; each test starts its own on a pipe name of its own and ends it on every way out.
#include <windows.h>
// aclapi.h builds on windows.h.
#include <aclapi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/win32.h"
#include "svcapi/svcapi.h"
#include "svcclient/svcclient.h"

namespace norvessa::svcclient {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Joins file onto the directory of the running executable. With no separator, find_last_of gives
// npos, and npos + 1 wraps to 0, so only file is returned.
std::wstring Beside(const wchar_t* file) {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self, n);
  return dir.substr(0, dir.find_last_of(L"\\/") + 1) + file;
}

// How a run of norvessa-devtunnel.exe ended: its exit status and what it printed.
struct Ran {
  // -1 stays when no exit code was read, for example when the pipe or the process could not be
  // created.
  DWORD status = DWORD(-1);
  std::string out;
};

// One running norvessa-devtunnel.exe; `args` follow the pipe name.
class DevTunnel {
 public:
  explicit DevTunnel(const std::string& args = "") {
    // The process id and a per-instance count keep each test's pipe name apart from the others.
    name_ = "\\\\.\\pipe\\norvessa-devtunnel-test-" + std::to_string(::GetCurrentProcessId()) +
            "-" + std::to_string(++count_);
    HANDLE read = nullptr, write = nullptr;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    // Both pipe ends are created inheritable. The read end is then made private, so only the write
    // end reaches the child.
    if (!::CreatePipe(&read, &write, &sa, 0)) return;
    ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    pi_ = Start("--pipe " + name_ + " " + args, write);
    ::CloseHandle(write);
    // Up once it says so; the output is read until then (it prints nothing after).
    std::string out;
    auto until = Clock::now() + 30s;
    // Reading stops at the first newline, after 30 s, or when Start failed and left hProcess null.
    while (pi_.hProcess != nullptr && out.find('\n') == std::string::npos && Clock::now() < until) {
      DWORD avail = 0;
      // PeekNamedPipe fails once the child has exited and no write end is left open, which ends
      // the wait early.
      if (!::PeekNamedPipe(read, nullptr, 0, nullptr, &avail, nullptr)) break;
      if (avail == 0) {
        ::Sleep(10);
        continue;
      }
      char buf[256];
      DWORD got = 0;
      // Reading no more than PeekNamedPipe reported keeps ReadFile from blocking.
      if (!::ReadFile(read, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr)) break;
      out.append(buf, got);
    }
    ::CloseHandle(read);
    // Accepts the ready line with either an LF or a CRLF ending.
    ready_ = out == "listening " + name_ + "\n" || out == "listening " + name_ + "\r\n";
    if (!ready_) ADD_FAILURE() << "the stand-in did not start: " << out;
  }
  ~DevTunnel() {
    // hProcess is null when Start failed, and then there is nothing to end or close.
    if (pi_.hProcess == nullptr) return;
    ::TerminateProcess(pi_.hProcess, 1);
    ::WaitForSingleObject(pi_.hProcess, 10000);
    ::CloseHandle(pi_.hProcess);
    ::CloseHandle(pi_.hThread);
  }
  DevTunnel(const DevTunnel&) = delete;
  DevTunnel& operator=(const DevTunnel&) = delete;

  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }

  // One admin command through the program's own --admin, as a developer would send it.
  std::string Admin(const std::string& json) const {
    // Each double quote gets a backslash, and the whole text is wrapped in quotes, so it stays one
    // argument. For example, {"cmd":"stats"} becomes "{\"cmd\":\"stats\"}".
    std::string quoted = "\"";
    for (char ch : json) quoted += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    quoted += "\"";
    std::string out = Run("--pipe " + name_ + " --admin " + quoted).out;
    // Only the first line of the output is kept, without its line ending.
    return out.substr(0, out.find_first_of("\r\n"));
  }

  // Runs the program to its end (ended after 10 s) with its output and errors collected.
  static Ran Run(const std::string& args) {
    Ran ran;
    HANDLE read = nullptr, write = nullptr;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!::CreatePipe(&read, &write, &sa, 0)) return ran;
    ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    // Standard output and standard error share the write end, so out holds both.
    PROCESS_INFORMATION pi = Start(args, write, write);
    ::CloseHandle(write);
    auto until = Clock::now() + 10s;
    bool ended = pi.hProcess == nullptr;
    while (!ended) {
      // Exit is checked before draining, so output written just before exit is still read in the
      // same pass.
      ended = ::WaitForSingleObject(pi.hProcess, 10) == WAIT_OBJECT_0;
      DWORD avail = 0;
      char buf[4096];
      DWORD got = 0;
      // Drains everything available. The loop stops when nothing is left or a call fails.
      while (::PeekNamedPipe(read, nullptr, 0, nullptr, &avail, nullptr) && avail > 0 &&
             ::ReadFile(read, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr)) {
        ran.out.append(buf, got);
      }
      // After 10 s the process is killed, and its exit code becomes 1.
      if (!ended && Clock::now() >= until) {
        ::TerminateProcess(pi.hProcess, 1);
        ::WaitForSingleObject(pi.hProcess, 10000);
        ended = true;
      }
    }
    ::CloseHandle(read);
    // When the process never started, status keeps -1.
    if (pi.hProcess != nullptr) {
      ::GetExitCodeProcess(pi.hProcess, &ran.status);
      ::CloseHandle(pi.hProcess);
      ::CloseHandle(pi.hThread);
    }
    return ran;
  }

 private:
  // Errors go to the test's own standard error unless a handle is passed.
  static PROCESS_INFORMATION Start(const std::string& args, HANDLE out,
                                   HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE)) {
    std::wstring exe = Beside(L"norvessa-devtunnel.exe");
    // The quoted program path is the first word of the command line, followed by the arguments.
    std::wstring cmd = L"\"" + exe + L"\" " + win32::Wide(args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    // Handle inheritance must be on for the standard handles in si to reach the child. cmd.data()
    // is used because CreateProcessW takes a writable command-line buffer.
    if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                          &pi)) {
      ADD_FAILURE() << "start " << win32::Utf8(exe) << ": " << win32::LastError().message();
      // A zeroed PROCESS_INFORMATION has a null hProcess, which callers and the destructor check.
      return {};
    }
    return pi;
  }

  static inline int count_ = 0;
  std::string name_;
  PROCESS_INFORMATION pi_{};
  bool ready_ = false;
};

constexpr const char* kPrivateKey = "YARHPgURGtiEZLsELE5XDpCNOfCCCZOWKXgaHmryJv3=";

// The configuration always embeds kPrivateKey, while the PrivateKey field can differ, so a bad key
// can be sent in that field alone.
svcapi::ConnectRequest Request(std::string private_key = kPrivateKey) {
  svcapi::ConnectRequest r;
  r.WGConf = "[Interface]\nPrivateKey = " + std::string(kPrivateKey) +
             "\nAddress = 10.64.0.9/32\n\n[Peer]\nPublicKey = "
             "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\nAllowedIPs = 0.0.0.0/0\n"
             "Endpoint = exit-1.test:51820\n";
  r.PrivateKey = std::move(private_key);
  r.EndpointIP = "127.0.0.1";
  r.KillSwitch = true;
  r.TunnelName = "Norvessa";
  r.PresharedKeyHex = std::string(64, 'c');
  return r;
}

TEST(DevTunnelWindows, StatusConnectDisconnect) {
  DevTunnel svc;
  ASSERT_TRUE(svc.ready());
  Client c(svc.name());
  auto ctx = Context::Background();
  auto reachable = c.IsServiceReachable(ctx);
  ASSERT_TRUE(reachable) << reachable.error().message();
  auto st = c.Status(ctx);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(st->Connected);

  auto up = c.Connect(ctx, Request());
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->TunnelName, "Norvessa");
  st = c.Status(ctx);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->Connected);
  // Taken from the Address line, without its /32.
  EXPECT_EQ(st->AssignedIP, "10.64.0.9");
  EXPECT_EQ(st->Endpoint, "127.0.0.1:51820");
  EXPECT_TRUE(st->KillSwitchOn);

  auto down = c.Disconnect(ctx, {});
  ASSERT_TRUE(down) << down.error().message();
  st = c.Status(ctx);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(st->Connected);

  // A refusal arrives as the service's own words and code.
  auto refused = c.Connect(ctx, Request("not-a-key"));
  ASSERT_FALSE(refused);
  const auto* se = refused.error().as<ServiceError>();
  ASSERT_NE(se, nullptr) << refused.error().message();
  EXPECT_EQ(se->Code, "invalid_private_key");
  // message() is the service's own text, with no client prefix added.
  EXPECT_EQ(refused.error().message(), "The private key is not a valid WireGuard key.");
}

TEST(DevTunnelWindows, AdminFaultsReachTheClient) {
  DevTunnel svc;
  ASSERT_TRUE(svc.ready());
  Client c(svc.name(), 300ms, 2s);
  auto ctx = Context::Background();
  // busy makes connecting fail with the pipe busy, so the client keeps retrying until its
  // deadline.
  EXPECT_EQ(svc.Admin(R"({"cmd":"fault","mode":"busy"})"), R"({"ok":true})");
  auto begin = Clock::now();
  auto busy = c.Ping(ctx);
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().message().find("context deadline exceeded"), std::string::npos)
      << busy.error().message();
  EXPECT_GE(Clock::now() - begin, 300ms) << "a busy pipe is retried until the dial limit";

  // The hang is limited to status, so Ping still answers and only Status times out.
  EXPECT_EQ(svc.Admin(R"({"cmd":"fault","mode":"hang","kinds":["status"]})"), R"({"ok":true})");
  auto pong = c.Ping(ctx);
  EXPECT_TRUE(pong) << pong.error().message();
  auto hung = c.Status(ctx);
  ASSERT_FALSE(hung);
  EXPECT_NE(hung.error().message().find("i/o timeout"), std::string::npos)
      << hung.error().message();

  // mode none clears the fault, so Status works again.
  EXPECT_EQ(svc.Admin(R"({"cmd":"fault","mode":"none"})"), R"({"ok":true})");
  auto fine = c.Status(ctx);
  EXPECT_TRUE(fine) << fine.error().message();
  auto stats = svc.Admin(R"({"cmd":"stats"})");
  // Both the hung status and the later one reached the service, so 2 are counted.
  EXPECT_NE(stats.find(R"("status":2)"), std::string::npos) << stats;
}

// The pipe is the current user's alone, and a second stand-in cannot take over its name.
TEST(DevTunnelWindows, PipeIsTheUsersAlone) {
  DevTunnel svc;
  ASSERT_TRUE(svc.ready());
  // READ_CONTROL allows the security descriptor to be read. SECURITY_ANONYMOUS keeps the server
  // from acting as this user.
  HANDLE h = ::CreateFileW(win32::Wide(svc.name()).c_str(), GENERIC_READ | READ_CONTROL, 0, nullptr,
                           OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << win32::LastError().message();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               &dacl, nullptr, &sd);
  ::CloseHandle(h);
  ASSERT_EQ(rc, DWORD(ERROR_SUCCESS)) << win32::SystemError(rc).message();
  // A null DACL would grant access to everyone.
  ASSERT_NE(dacl, nullptr) << "no DACL: open to everyone";
  // Exactly one entry, checked below to be an allow entry for the current user.
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);

  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  // The first call only reports the buffer size needed in len.
  DWORD len = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::vector<unsigned char> user(len);
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), len, &len));
  ::CloseHandle(token);
  // The single allow entry must be for the user running the test.
  EXPECT_TRUE(::EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
  ::LocalFree(sd);

  // Starting a second stand-in on the same name fails instead of sharing it.
  Ran second = DevTunnel::Run("--pipe " + svc.name());
  // The second instance exits with status 1 and says the name is in use.
  EXPECT_EQ(second.status, 1u) << second.out;
  EXPECT_NE(second.out.find("is in use by a running service"), std::string::npos) << second.out;
  // The first one still serves.
  EXPECT_TRUE(Client(svc.name()).IsServiceReachable(Context::Background()));
}

}  // namespace
}  // namespace norvessa::svcclient
