/*
 * Opens a listening Unix socket at a path without clobbering a live one. ListenUnix checks the
 * path length, creates the parent folder and takes an exclusive flock on it. It holds that lock
 * through ClearStale, which probes the existing file with a non-blocking connect, and through
 * BindAndListen, which binds under a umask, sets group and mode and starts listening.
 * ConnectUnixNonBlocking serves as the probe and keeps errno for its caller.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/unix_listener.h"

namespace norvessa {

namespace {

// Removes a socket file left by a service that is gone; refuses to touch anything else.
Result<> ClearStale(const std::string& path, const sockaddr_un& addr) {
  struct stat st;
  // Any lstat failure counts as nothing at the path; lstat does not follow links, so a link to a
  // socket is refused as not a socket.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) return Fail(path + " exists and is not a socket");
  // A blocking connect would wait for as long as a live service's backlog stays full.
  int fd = ConnectUnixNonBlocking(addr);
  // An accepted connection or a full backlog (EAGAIN) both mean a listener is alive; refusal or
  // any other error means the file is stale.
  if (fd >= 0 || errno == EAGAIN) {
    if (fd >= 0) ::close(fd);
    return Fail(path + " is in use by a running service");
  }
  // ENOENT is tolerated because the file may already be gone.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Fail(Error::Wrap("remove stale " + path, SystemError(errno)));
  return {};
}

// Binds, gives to the group and listens; the file is removed again on failure.
Result<UnixListener> BindAndListen(const std::string& path, const sockaddr_un& addr, unsigned mode,
                                   int backlog, std::optional<gid_t> group) {
  UnixListener l;
  l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (l.fd < 0) return Fail(Error::Wrap("socket", SystemError(errno)));
  // The umask hides exactly the bits outside mode: mode 0660 gives umask 0117, and bind creates
  // the file with 0777 & ~0117 = 0660.
  mode_t old = ::umask(~mode & 0777);
  int r = ::bind(l.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // errno is kept before umask and close can change it.
  int err = errno;
  ::umask(old);
  if (r != 0) {
    ::close(l.fd);
    return Fail(Error::Wrap("bind " + path, SystemError(err)));
  }
  // undo reads errno first, then closes and unlinks, so no bound file outlives a failed step.
  auto undo = [&](std::string step) {
    Error e = Error::Wrap(step + " " + path, SystemError(errno));
    ::close(l.fd);
    ::unlink(path.c_str());
    return Fail(std::move(e));
  };
  // A failed chown is recorded, not fatal; uid_t(-1) leaves the owner unchanged.
  if (group && ::chown(path.c_str(), uid_t(-1), *group) != 0)
    l.group_error = Error::Wrap("chown " + path, SystemError(errno));
  if (::chmod(path.c_str(), mode) != 0) return undo("chmod");
  if (::listen(l.fd, backlog) != 0) return undo("listen");
  return l;
}

}  // namespace

Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size must stay below sun_path so the zeroed struct keeps a terminating NUL.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return Fail("socket path \"" + path + "\" is empty or too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

int ConnectUnixNonBlocking(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  int err = errno;
  ::close(fd);
  // errno is restored after close so callers can test EAGAIN or ECONNREFUSED.
  errno = err;
  return -1;
}

Result<UnixListener> ListenUnix(const std::string& path, unsigned mode, int backlog,
                                std::optional<gid_t> group) {
  auto addr = UnixAddress(path);
  if (!addr) return Fail(addr.error());
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) return Fail("create " + parent.string() + ": " + ec.message());
  // A bare file name has no parent, so the current folder is locked instead.
  const std::string folder = parent.empty() ? "." : parent.string();
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Fail(Error::Wrap("open " + folder, SystemError(errno)));
  // Closing the descriptor on every return releases the flock.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }  // closing drops the lock
  } unlock{dir_fd};
  while (::flock(dir_fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(Error::Wrap("lock " + folder, SystemError(errno)));
  }
  // The stale check and the bind both run under the folder lock.
  if (auto r = ClearStale(path, *addr); !r) return Fail(r.error());
  return BindAndListen(path, *addr, mode, backlog, group);
}

}  // namespace norvessa
