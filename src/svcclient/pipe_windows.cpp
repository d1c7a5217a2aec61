// Named-pipe transport. The pipe is opened for overlapped I/O with the anonymous impersonation
// level; "busy" is ERROR_PIPE_BUSY (every instance taken), retried every 10 ms until the dial
// context ends. Reads and writes wait on their completion until the deadline, then are
// cancelled and fail with "i/o timeout".
#include <windows.h>

#include "core/win32.h"
#include "svcclient/pipe.h"
#include "svcclient/svcclient.h"

namespace norvessa::svcclient {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBusyRetry = std::chrono::milliseconds(10);

class NamedPipeConn final : public PipeConn {
 public:
  explicit NamedPipeConn(HANDLE h) : h_(h), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~NamedPipeConn() override {
    ::CloseHandle(h_);
    if (event_ != nullptr) ::CloseHandle(event_);
  }
  NamedPipeConn(const NamedPipeConn&) = delete;
  NamedPipeConn& operator=(const NamedPipeConn&) = delete;

  void SetDeadline(Clock::time_point deadline) override { deadline_ = deadline; }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = io(false, buf.data(), buf.size());
    if (!n) {
      const auto* w = n.error().as<win32::WinError>();
      // The service closed its end: the stream has ended.
      if (w != nullptr && (w->code == ERROR_BROKEN_PIPE || w->code == ERROR_PIPE_NOT_CONNECTED))
        return size_t(0);
      return Fail(n.error());
    }
    return *n;
  }

  Result<> Write(std::span<const uint8_t> buf) override {
    while (!buf.empty()) {
      auto n = io(true, const_cast<uint8_t*>(buf.data()), buf.size());
      if (!n) return Fail(n.error());
      buf = buf.subspan(*n);
    }
    return {};
  }

 private:
  // One overlapped read or write, waited for until the deadline.
  Result<size_t> io(bool write, uint8_t* data, size_t size) {
    if (event_ == nullptr) return Fail(win32::SystemError(ERROR_NOT_ENOUGH_MEMORY));
    const DWORD len = DWORD(std::min<size_t>(size, 1u << 20));
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ::ResetEvent(event_);
    DWORD done = 0;
    BOOL ok =
        write ? ::WriteFile(h_, data, len, &done, &ov) : ::ReadFile(h_, data, len, &done, &ov);
    if (!ok) {
      DWORD err = ::GetLastError();
      if (err == ERROR_MORE_DATA) return size_t(done);
      if (err != ERROR_IO_PENDING) return Fail(win32::SystemError(err));
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      DWORD wait = left <= 0 ? 0 : DWORD(std::min<long long>(left, 0x7ffffffe));
      if (::WaitForSingleObject(event_, wait) != WAIT_OBJECT_0) {
        ::CancelIoEx(h_, &ov);
        ::GetOverlappedResult(h_, &ov, &done, TRUE);  // the buffer is ours again after this
        return Fail(errors::IOTimeout());
      }
      if (!::GetOverlappedResult(h_, &ov, &done, FALSE)) {
        err = ::GetLastError();
        if (err == ERROR_MORE_DATA) return size_t(done);
        return Fail(win32::SystemError(err));
      }
    }
    return size_t(done);
  }

  HANDLE h_;
  HANDLE event_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace

std::string DefaultPipeName() { return "\\\\.\\pipe\\Norvessa"; }

Result<std::unique_ptr<PipeConn>> DialPipe(const Context& ctx, const std::string& name) {
  const std::wstring wide = win32::Wide(name);
  for (;;) {
    if (auto e = ctx.Err()) return Fail(*e);
    HANDLE h =
        ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::unique_ptr<PipeConn>(new NamedPipeConn(h));
    DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY) return Fail(Error::Wrap("open " + name, win32::SystemError(err)));
    if (auto e = ctx.Sleep(kBusyRetry)) return Fail(*e);
  }
}

}  // namespace norvessa::svcclient
