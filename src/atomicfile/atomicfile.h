// File: atomicfile/atomicfile.h
//
// Replacing the program's small files so that a reader never sees one half written, and
// reading them back whole (paths are UTF-8 on every system, also where the system's narrow
// calls would take another code page). When a file is replaced, the data
// goes to "<path>.tmp" beside the target, is flushed and closed, and is renamed over the
// target. Either the whole new content is in place or the old file is untouched. Errors are
// the system's own, named by operation and path: "open <path>: <system error>",
// "write <path>: ...", "rename <old> <new>: ...", "mkdir <path>: ...", "read <path>: ...";
// the system's code stays reachable as a payload (SysErrno; win32::WinError on Windows).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace norvessa::atomicfile {

// Writes `data` to `path` atomically. The temporary file is created (or truncated) with the
// permission bits `mode`. A temporary file left by an earlier failed write is overwritten; a
// failed rename removes it. The folder is flushed after the rename, best effort.
Result<> WriteFile(const std::string& path, std::string_view data, uint32_t mode);

// The whole content of `path`. A missing file fails like any other ("open <path>: ...").
Result<std::string> ReadFile(const std::string& path);

// Creates `path` and any missing parents with the permission bits `mode`; succeeds when the
// folder already exists.
Result<> MkdirAll(const std::string& path, uint32_t mode);

}  // namespace norvessa::atomicfile
