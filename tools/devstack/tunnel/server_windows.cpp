// Named pipes of the stand-in on Windows: the service pipe, its admin pipe NAME.admin, one
// thread per connection. Both pipes are open to the user running the stand-in and nobody
// else: a protected DACL with that user's SID alone, remote clients rejected, and the first
// instance created exclusively, so an existing pipe of that name (someone else's) is an error
// instead of a shared name. Each accepted client's process must also run as that user.
// "busy" holds the only instance connected to a client of our own, so other clients find
// every instance taken (ERROR_PIPE_BUSY), as with a service whose instances are all in use.
#include <windows.h>
// sddl.h builds on windows.h.
#include <sddl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "core/connection_count.h"
#include "core/thread.h"
#include "core/win32.h"
#include "tunnel.h"

namespace norvessa::devstack::tunnel {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMaxConns = 64;
constexpr DWORD kBufferSize = 64 * 1024;
constexpr DWORD kAdminTimeoutMs = 5000;

HANDLE g_stop = nullptr;  // manual-reset; set by the console control handler

BOOL WINAPI OnConsoleControl(DWORD /*type*/) {
  ::SetEvent(g_stop);
  return TRUE;
}

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};

// The SID of the user this process runs as, or of the process `pid`; empty on failure.
std::vector<unsigned char> UserSid(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD len = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::vector<unsigned char> buf(len);
  std::vector<unsigned char> sid;
  if (len > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), len, &len)) {
    PSID s = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    sid.assign(static_cast<unsigned char*>(s), static_cast<unsigned char*>(s) + ::GetLengthSid(s));
  }
  ::CloseHandle(token);
  return sid;
}

// Whether the client on the server end `pipe` runs as the user `sid`.
bool ClientIsUser(HANDLE pipe, std::vector<unsigned char>& sid) {
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(pipe, &pid)) return false;
  HANDLE proc = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (proc == nullptr) return false;
  std::vector<unsigned char> theirs = UserSid(proc);
  ::CloseHandle(proc);
  return !theirs.empty() && ::EqualSid(theirs.data(), sid.data());
}

// The security of both pipes: full access for the user `sid`, nothing for anyone else.
std::unique_ptr<void, LocalFreeDeleter> OwnerOnly(std::vector<unsigned char>& sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid.data(), &text)) return nullptr;
  std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(text) + L")";
  ::LocalFree(text);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return nullptr;
  }
  return std::unique_ptr<void, LocalFreeDeleter>(sd);
}

// A server end with a deadline that also gives up when the service stops.
class PipeConn final : public Conn {
 public:
  PipeConn(HANDLE h, HANDLE stop)
      : h_(h), stop_(stop), ev_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeConn() override {
    if (ev_ != nullptr) ::CloseHandle(ev_);
  }
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  void SetDeadline(Clock::time_point d) override { deadline_ = d; }

  bool StopWithin(int64_t ms) override {
    return ::WaitForSingleObject(stop_, DWORD(std::min<int64_t>(ms, 1 << 30))) == WAIT_OBJECT_0;
  }

  void HoldOpen() override {
    deadline_ = Clock::time_point::max();
    uint8_t buf[512];
    for (;;) {
      auto n = Read(buf);
      if (!n || *n == 0) return;
    }
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = io(false, buf.data(), buf.size());
    if (!n) {
      const auto* w = n.error().as<win32::WinError>();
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
  Result<size_t> io(bool write, uint8_t* data, size_t size) {
    if (ev_ == nullptr) return Fail(win32::SystemError(ERROR_NOT_ENOUGH_MEMORY));
    OVERLAPPED ov{};
    ov.hEvent = ev_;
    ::ResetEvent(ev_);
    DWORD done = 0;
    const DWORD len = DWORD(std::min<size_t>(size, kBufferSize));
    BOOL ok =
        write ? ::WriteFile(h_, data, len, &done, &ov) : ::ReadFile(h_, data, len, &done, &ov);
    if (ok) return size_t(done);
    DWORD err = ::GetLastError();
    if (err != ERROR_IO_PENDING) return Fail(win32::SystemError(err));
    DWORD wait = INFINITE;
    if (deadline_ != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      wait = left <= 0 ? 0 : DWORD(std::min<long long>(left, 0x7ffffffe));
    }
    HANDLE waits[2] = {stop_, ev_};
    DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, wait);
    if (w != WAIT_OBJECT_0 + 1) {
      ::CancelIoEx(h_, &ov);
      ::GetOverlappedResult(h_, &ov, &done, TRUE);  // the buffer is ours again after this
      return Fail(w == WAIT_OBJECT_0 ? errors::Canceled() : errors::IOTimeout());
    }
    if (!::GetOverlappedResult(h_, &ov, &done, FALSE))
      return Fail(win32::SystemError(::GetLastError()));
    return size_t(done);
  }

  HANDLE h_, stop_, ev_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// One pipe name with at most one instance waiting for a client (overlapped ConnectNamedPipe).
class Listener {
 public:
  Listener(std::wstring name, SECURITY_ATTRIBUTES* sa)
      : name_(std::move(name)), sa_(sa), ev_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Listener() {
    Drop();
    if (ev_ != nullptr) ::CloseHandle(ev_);
  }

  HANDLE event() const { return ev_; }
  bool armed() const { return pipe_ != INVALID_HANDLE_VALUE; }
  const std::wstring& name() const { return name_; }

  // Makes an instance wait for a client, unless one does.
  Result<> Arm() {
    if (armed()) return {};
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first_) open |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    HANDLE h = ::CreateNamedPipeW(
        name_.c_str(), open,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, sa_);
    if (h == INVALID_HANDLE_VALUE) return Fail(win32::LastError());
    first_ = false;
    ov_ = OVERLAPPED{};
    ov_.hEvent = ev_;
    ::ResetEvent(ev_);
    pending_ = false;
    if (!::ConnectNamedPipe(h, &ov_)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_IO_PENDING) {
        pending_ = true;
      } else if (err == ERROR_PIPE_CONNECTED) {  // a client came between create and connect
        ::SetEvent(ev_);
      } else {
        ::CloseHandle(h);
        return Fail(win32::SystemError(err));
      }
    } else {
      ::SetEvent(ev_);
    }
    pipe_ = h;
    return {};
  }

  // After event() was signalled: the connected server end (the caller owns it), or
  // INVALID_HANDLE_VALUE when the wait ended without a client.
  HANDLE Take() {
    if (!armed()) return INVALID_HANDLE_VALUE;
    if (pending_) {
      DWORD n = 0;
      if (!::GetOverlappedResult(pipe_, &ov_, &n, FALSE)) {
        if (::GetLastError() == ERROR_IO_INCOMPLETE) return INVALID_HANDLE_VALUE;
        Drop();
        return INVALID_HANDLE_VALUE;
      }
    }
    HANDLE h = pipe_;
    pipe_ = INVALID_HANDLE_VALUE;
    pending_ = false;
    ::ResetEvent(ev_);
    return h;
  }

  void Drop() {
    if (!armed()) return;
    if (pending_) {
      ::CancelIoEx(pipe_, &ov_);
      DWORD n = 0;
      ::GetOverlappedResult(pipe_, &ov_, &n, TRUE);
    }
    ::CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
    pending_ = false;
    ::ResetEvent(ev_);
  }

 private:
  std::wstring name_;
  SECURITY_ATTRIBUTES* sa_;
  HANDLE ev_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  OVERLAPPED ov_{};
  bool pending_ = false;  // the ConnectNamedPipe in ov_ is under way
  bool first_ = true;
};

// Busy on and off, asked for by the admin thread and carried out by the accept loop, which
// owns the listener; the asking thread returns once it took effect.
class BusyGate {
 public:
  explicit BusyGate(HANDLE wake) : wake_(wake) {}
  ~BusyGate() { Release(); }

  void Request(bool busy) {
    std::unique_lock lock(mu_);
    want_ = busy;
    ::SetEvent(wake_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return have_ == want_; });
  }
  bool wanted() {
    std::lock_guard lock(mu_);
    return want_;
  }

  // Before the loop starts: busy from the start, without waiting.
  void Preset(bool busy) {
    std::lock_guard lock(mu_);
    want_ = busy;
  }

  // In the accept loop: takes the listener's waiting instance with a client of our own.
  void Apply(Listener& l) {
    std::lock_guard lock(mu_);
    if (want_ && client_ == INVALID_HANDLE_VALUE && l.Arm()) {
      client_ = ::CreateFileW(l.name().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
      if (client_ != INVALID_HANDLE_VALUE) {
        ::WaitForSingleObject(l.event(), 1000);
        server_ = l.Take();
      }
    } else if (!want_ && client_ != INVALID_HANDLE_VALUE) {
      (void)l.Arm();  // first, so the name never goes without an instance
      ReleaseLocked();
    }
    have_ = want_ && client_ != INVALID_HANDLE_VALUE;
    cv_.notify_all();
  }

  void Release() {
    std::lock_guard lock(mu_);
    ReleaseLocked();
  }

 private:
  void ReleaseLocked() {
    if (client_ != INVALID_HANDLE_VALUE) ::CloseHandle(client_);
    if (server_ != INVALID_HANDLE_VALUE) ::CloseHandle(server_);
    client_ = server_ = INVALID_HANDLE_VALUE;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  HANDLE wake_;
  bool want_ = false, have_ = false;
  HANDLE client_ = INVALID_HANDLE_VALUE, server_ = INVALID_HANDLE_VALUE;
};

}  // namespace

std::string AdminPath(const std::string& socket) { return socket + ".admin"; }

int Serve(const ServeOptions& opts, Service& svc) {
  auto fail = [](const Error& e) {
    std::fprintf(stderr, "norvessa-devtunnel: %s\n", e.message().c_str());
    return 1;
  };
  if (opts.socket.rfind("\\\\.\\pipe\\", 0) != 0)
    return fail(Error("the pipe name \"" + opts.socket + "\" does not start with \\\\.\\pipe\\"));
  std::vector<unsigned char> sid = UserSid(::GetCurrentProcess());
  if (sid.empty()) return fail(Error::Wrap("read the process user", win32::LastError()));
  auto sd = OwnerOnly(sid);
  if (!sd) return fail(Error::Wrap("make the pipe security", win32::LastError()));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};

  // The exclusive first instance keeps the name ours on Windows; Wine ignores that flag, so a
  // live pipe of the name is looked for first as well.
  for (const std::string& name : {opts.socket, AdminPath(opts.socket)}) {
    if (::WaitNamedPipeW(win32::Wide(name).c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND)
      return fail(Error(name + " is in use by a running service"));
  }

  g_stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_stop == nullptr || wake == nullptr) return fail(win32::LastError());
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);

  Listener service(win32::Wide(opts.socket), &sa);
  Listener admin(win32::Wide(AdminPath(opts.socket)), &sa);
  if (auto r = service.Arm(); !r) return fail(Error::Wrap("listen " + opts.socket, r.error()));
  if (auto r = admin.Arm(); !r)
    return fail(Error::Wrap("listen " + AdminPath(opts.socket), r.error()));

  ConnectionCount tracker([wake] { ::SetEvent(wake); });
  BusyGate gate(wake);
  svc.OnBusyChange([&gate](bool busy) { gate.Request(busy); });
  svc.OnChange([wake] { ::SetEvent(wake); });
  gate.Preset(svc.Busy());
  std::printf("listening %s\n", opts.socket.c_str());
  std::fflush(stdout);

  auto spawn = [&](HANDLE h, void (*serve)(Conn&, Service&)) {
    if (!ClientIsUser(h, sid)) {  // the DACL should already have kept others out
      ::CloseHandle(h);
      return;
    }
    tracker.Start();
    StartDetached([h, serve, &svc, &tracker] {
      {
        PipeConn c(h, g_stop);
        serve(c, svc);
      }
      ::CloseHandle(h);
      tracker.Done();
    });
  };

  // A new instance waits before a connected one is handed on, so the name never goes without
  // an instance (a client would find no pipe at all). While kMaxConns connections are served,
  // the waiting instance still takes a client, which then waits for its answer, as in a full
  // listen backlog.
  auto rearm = [](Listener& l) {
    if (auto r = l.Arm(); !r)
      std::fprintf(stderr, "norvessa-devtunnel: listen: %s\n", r.error().message().c_str());
  };
  for (;;) {
    gate.Apply(service);
    if (!gate.wanted()) rearm(service);
    rearm(admin);
    std::vector<HANDLE> waits = {g_stop, wake, admin.event()};
    if (service.armed() && !gate.wanted() && tracker.active() < kMaxConns)
      waits.push_back(service.event());
    DWORD w = ::WaitForMultipleObjects(DWORD(waits.size()), waits.data(), FALSE, 1000);
    if (w == WAIT_OBJECT_0) break;
    if (w == WAIT_OBJECT_0 + 2) {
      HANDLE h = admin.Take();
      rearm(admin);
      if (h != INVALID_HANDLE_VALUE) spawn(h, ServeAdmin);
    }
    if (w == WAIT_OBJECT_0 + 3) {
      HANDLE h = service.Take();
      rearm(service);
      if (h != INVALID_HANDLE_VALUE) spawn(h, ServeRequest);
    }
  }

  ::SetEvent(g_stop);
  service.Drop();
  admin.Drop();
  gate.Release();
  tracker.WaitIdle();
  svc.OnChange(nullptr);
  svc.OnBusyChange(nullptr);
  ::CloseHandle(wake);
  return 0;
}

Result<std::string> SendAdmin(const std::string& socket, std::string_view line) {
  const std::string name = AdminPath(socket);
  const std::wstring wide = win32::Wide(name);
  HANDLE h = INVALID_HANDLE_VALUE;
  auto until = Clock::now() + std::chrono::milliseconds(kAdminTimeoutMs);
  for (;;) {
    h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY || Clock::now() >= until)
      return Fail(Error::Wrap(name, win32::SystemError(err)));
    ::Sleep(10);
  }
  std::string out = std::string(line) + "\n";
  std::string reply;
  DWORD n = 0;
  Result<std::string> res = Fail("no reply");
  if (!::WriteFile(h, out.data(), DWORD(out.size()), &n, nullptr) || n != out.size()) {
    res = Fail(Error::Wrap(name, win32::LastError()));
  } else {
    char buf[4096];
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) reply.append(buf, n);
    if (!reply.empty()) res = reply.substr(0, reply.find('\n'));
  }
  ::CloseHandle(h);
  return res;
}

}  // namespace norvessa::devstack::tunnel
