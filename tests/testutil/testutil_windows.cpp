// The Windows side of the test helpers (no Process: the Windows tests start their helper
// programs themselves). Paths are UTF-8 with "/" separators, which the system accepts.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testutil/testutil.h"

namespace norvessa::testutil {
namespace {

// Converts in two passes: the first call, given no buffer, returns the number of UTF-16 units
// needed, and the second fills a string of exactly that size. Because the length is passed
// explicitly, no terminator is counted, and an empty input gives 0 and an empty string.
std::wstring Wide(const std::string& s) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

// The same two-pass conversion as Wide, from UTF-16 back to UTF-8.
std::string Utf8(const std::wstring& w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// A size query of 0 means the variable is absent. That count includes the terminating null, but
// the second call returns the length without it, hence the resize: for "abc" the first call gives
// 4 and the second 3.
std::optional<std::string> GetEnv(const std::string& name) {
  std::wstring w = Wide(name);
  DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  n = ::GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  buf.resize(n);
  return Utf8(buf);
}

}  // namespace

const char* ConfigDirEnv() { return "APPDATA"; }

TempDir::TempDir() {
  // Shared by every TempDir in the process and atomic, so concurrent constructors never take the
  // same suffix.
  static std::atomic<int> counter{0};
  wchar_t base[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  if (n == 0) throw std::runtime_error("GetTempPath failed");
  std::string root = Utf8(std::wstring(base, n));
  // Backslashes become "/" and trailing separators are dropped, so "C:\Temp\" becomes "C:/Temp"
  // and the join below yields exactly one "/".
  for (char& c : root) c = c == '\\' ? '/' : c;
  while (!root.empty() && root.back() == '/') root.pop_back();
  // Each attempt takes the next counter value, so a name left behind by an earlier process with
  // the same id is skipped. It throws after the attempt numbered 101 fails, which makes 102 tries
  // in all.
  for (int attempt = 0;; ++attempt) {
    std::string p = root + "/norvessa-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                    std::to_string(counter++);
    if (::CreateDirectoryW(Wide(p).c_str(), nullptr)) {
      path_ = p;
      return;
    }
    if (attempt > 100) throw std::runtime_error("cannot make a temporary folder");
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; if removal fails, the folder is
  // left on disk.
  std::filesystem::remove_all(std::filesystem::path(Wide(path_)), ec);
}

// The old value is read before the new one is set, so the destructor can restore it. A null
// pointer makes SetEnvironmentVariableW delete the variable, and the Wide temporaries live until
// the end of the call.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  old_ = GetEnv(name_);
  ::SetEnvironmentVariableW(Wide(name_).c_str(), value ? Wide(*value).c_str() : nullptr);
}

ScopedEnv::~ScopedEnv() {
  ::SetEnvironmentVariableW(Wide(name_).c_str(), old_ ? Wide(*old_).c_str() : nullptr);
}

// The zeroed address leaves the port at 0, so bind lets the system pick one, and getsockname reads
// back its choice. The socket is closed before returning, so the port may be taken again before
// the caller uses it.
int FreePort() {
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::closesocket(s);
  return ntohs(a.sin_port);
}

// The condition is tested once more after the deadline, so one that turns true during the last
// sleep still counts; with a zero timeout it is called twice.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<std::string> ReadFile(const std::string& path) {
  // Binary mode returns the bytes as stored, with no CRLF translation.
  std::ifstream in(std::filesystem::path(Wide(path)), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  // Truncates any existing file; a failed open or write is not reported.
  std::ofstream out(std::filesystem::path(Wide(path)), std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace norvessa::testutil
