// The Windows backend: the temporary file is written, flushed and closed, then moved over the
// target with MoveFileExW (replacing it, write-through). Paths are UTF-8; "/" and "\" both
// separate folders.
#include <windows.h>

#include <string>

#include "atomicfile/atomicfile.h"
#include "core/win32.h"

namespace norvessa::atomicfile {
namespace {

Error pathError(std::string_view op, const std::string& path, DWORD code) {
  return Error::Wrap(std::string(op) + " " + path, win32::SystemError(code));
}

struct File {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~File() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

Result<> writeTemp(const std::string& tmp, std::string_view data, uint32_t mode) {
  // Without any write bit the file is made read-only, which is all the bits mean here.
  DWORD attrs = (mode & 0222) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  File f;
  f.h = ::CreateFileW(win32::Wide(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attrs,
                      nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return Fail(pathError("open", tmp, ::GetLastError()));
  while (!data.empty()) {
    DWORD chunk = DWORD(std::min<size_t>(data.size(), 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(f.h, data.data(), chunk, &wrote, nullptr))
      return Fail(pathError("write", tmp, ::GetLastError()));
    data.remove_prefix(wrote);
  }
  // The data must be on the disk before the move is: otherwise a power cut can leave the
  // target replaced but empty.
  if (!::FlushFileBuffers(f.h)) return Fail(pathError("sync", tmp, ::GetLastError()));
  HANDLE h = f.h;
  f.h = INVALID_HANDLE_VALUE;
  if (!::CloseHandle(h)) return Fail(pathError("close", tmp, ::GetLastError()));
  return {};
}

bool isFolder(const std::wstring& path) {
  DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return "";
  return path.substr(0, slash);
}

}  // namespace

Result<> WriteFile(const std::string& path, std::string_view data, uint32_t mode) {
  const std::string tmp = path + ".tmp";
  if (auto res = writeTemp(tmp, data, mode); !res) return res;
  const std::wstring wtmp = win32::Wide(tmp);
  if (!::MoveFileExW(wtmp.c_str(), win32::Wide(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = ::GetLastError();
    ::DeleteFileW(wtmp.c_str());
    return Fail(Error::Wrap("rename " + tmp + " " + path, win32::SystemError(err)));
  }
  // MOVEFILE_WRITE_THROUGH returns once the move is on the disk: there is no folder to flush.
  return {};
}

// Opened with every sharing mode, so that a reader never stands in the way of the next
// replacement.
Result<std::string> ReadFile(const std::string& path) {
  File f;
  f.h = ::CreateFileW(win32::Wide(path).c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return Fail(pathError("open", path, ::GetLastError()));
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(f.h, buf, sizeof buf, &got, nullptr))
      return Fail(pathError("read", path, ::GetLastError()));
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

Result<> MkdirAll(const std::string& path, uint32_t) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\'))
    trimmed.pop_back();
  const std::wstring wide = win32::Wide(trimmed);
  DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return Fail(pathError("mkdir", path, ERROR_DIRECTORY));
  }
  std::string parent = parentOf(trimmed);
  // A drive ("C:") or a share root needs no making.
  if (!parent.empty() && parent.back() != ':' &&
      parent.find_first_not_of("/\\") != std::string::npos) {
    if (auto res = MkdirAll(parent, 0755); !res) return res;
  }
  if (!::CreateDirectoryW(wide.c_str(), nullptr)) {
    DWORD err = ::GetLastError();
    if (isFolder(wide)) return {};  // someone else made it meanwhile
    return Fail(pathError("mkdir", trimmed, err));
  }
  return {};
}

}  // namespace norvessa::atomicfile
