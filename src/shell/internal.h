// Pieces of the shell shared between its sources and its tests; not for other modules.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/shell.h"

namespace norvessa::shell::internal {

struct EmbeddedFile {
  const char* path;  // relative to the page's root, e.g. "assets/index-3f2a.js"
  std::string_view bytes;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

struct Asset {
  std::string_view content_type;
  std::string_view body;
};

// The embedded file for a request path ("/", "/index.html", "/assets/x.css"; no query). Only
// exact names of embedded files match, so no path can reach outside the table.
std::optional<Asset> FindAsset(std::string_view path);
std::string_view ContentTypeFor(std::string_view path);

// The content security policy that the start page declares in its meta element.
const std::string& PageCSP();

// The script that defines window.norvessa over WebKit's message handler with reply.
extern const char kWindowBridgeScript[];

// Runs submitted jobs on a few threads. The queue is bounded: Submit refuses work when full or
// after Stop. Stop drops queued jobs and waits for running ones.
class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t max_queue);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  bool Submit(std::function<void()> job);
  void Stop();

 private:
  void Work();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t max_queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The loopback HTTP twin of the page bridge.
class DevBridge {
 public:
  virtual ~DevBridge() = default;
  // The address a browser opens, without the token: "http://127.0.0.1:PORT/".
  virtual std::string url() const = 0;
  virtual void Emit(std::string_view event) = 0;
  virtual void Stop() = 0;
};

// Starts serving on `address` ("HOST:PORT", loopback hosts only). The token comes from
// NORVESSA_BRIDGE_TOKEN, or is made at random and printed on standard output with the URL.
Result<std::unique_ptr<DevBridge>> StartDevBridge(std::string_view address,
                                                  const Bindings& bindings, Runtime& runtime);

}  // namespace norvessa::shell::internal
