/*
 * Writes a file by creating "<path>.tmp" beside it, writing and fsyncing it, closing it, renaming
 * it over the target and then fsyncing the parent folder. The temporary file is removed only when
 * the rename fails. ReadFile reads in 16 KiB chunks until end of file, and MkdirAll makes missing
 * parents first by recursing on each parent.
 */
#include "atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace norvessa::atomicfile {
namespace {

Error pathError(std::string_view op, const std::string& path, int errnum) {
  return Error::Wrap(std::string(op) + " " + path, SystemError(errnum));
}

// Writes the whole buffer, retrying short writes and interruptions.
Result<> writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    // write may take fewer bytes than asked: of 10000 bytes it may take 4096, and the next pass
    // sends the other 5904.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(pathError("write", path, errno));
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

Result<> writeTemp(const std::string& tmp, std::string_view data, uint32_t mode) {
  // O_TRUNC empties a temporary file left by an earlier run; `mode` only takes effect when open
  // creates the file, minus the umask.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode_t(mode));
  if (fd < 0) return Fail(pathError("open", tmp, errno));
  auto res = writeAll(fd, tmp, data);
  // The data must be on the disk before the rename is: otherwise a power cut after the
  // folder's flush can leave the target renamed but empty.
  if (res && ::fsync(fd) != 0) res = Fail(pathError("sync", tmp, errno));
  // A close failure counts only when every earlier step succeeded, so the first error is the one
  // reported.
  if (::close(fd) != 0 && res && errno != EINTR) res = Fail(pathError("close", tmp, errno));
  return res;
}

// Gives "a/b" for "a/b/c", "/" for "/x" and "." for a bare name.
std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the rename's new folder entry durable; any failure here is ignored.
void syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<> WriteFile(const std::string& path, std::string_view data, uint32_t mode) {
  const std::string tmp = path + ".tmp";
  if (auto res = writeTemp(tmp, data, mode); !res) return res;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::Wrap("rename " + tmp + " " + path, SystemError(err)));
  }
  syncFolder(parentOf(path));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(pathError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(pathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Result<> MkdirAll(const std::string& path, uint32_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(pathError("mkdir", path, ENOTDIR));
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string parent = parentOf(trimmed);
  // Recursion stops at ".", at "/" or when a path is its own parent.
  if (parent != trimmed && parent != "." && parent != "/") {
    if (auto res = MkdirAll(parent, mode); !res) return res;
  }
  if (::mkdir(trimmed.c_str(), mode_t(mode)) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(pathError("mkdir", trimmed, err));
  }
  return {};
}

}  // namespace norvessa::atomicfile
