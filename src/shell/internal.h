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

// The script that defines window.norvessa over POST requests to the page's own scheme.
extern const char kWindowBridgeScript[];

// Runs each submitted job on a task of its own, up to `limit` at once; past it a job waits for a
// running one to end. Stop drops the waiting jobs and never waits for running ones: they go on
// on their own threads, so a job must hold (by shared ownership) everything it touches.
class CallTasks {
 public:
  explicit CallTasks(size_t limit);
  ~CallTasks();
  CallTasks(const CallTasks&) = delete;
  CallTasks& operator=(const CallTasks&) = delete;
  // Does nothing after Stop.
  void Submit(std::function<void()> job);
  void Stop();
  size_t running() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::deque<std::function<void()>> waiting;
    size_t limit = 0;
    size_t running = 0;
    bool stopping = false;
  };
  static void Work(std::shared_ptr<State> state, std::function<void()> job);
  std::shared_ptr<State> state_;
};

// More bound calls at once than any page makes; the limit only keeps a runaway page from
// starting threads without end.
constexpr size_t kMaxConcurrentCalls = 1024;

// The page and its bridge served over http on a loopback port, to a browser: the dev bridge,
// and on Windows the program's own window (a browser in app mode on the page's address). Every
// request passes a LoopbackGate (shell/loopback_gate.h) first.
class PageServer {
 public:
  virtual ~PageServer() = default;
  // The server's address without the secret: "http://127.0.0.1:PORT/".
  virtual std::string url() const = 0;
  // The address to open the page with: url() and the secret in the fragment. Empty of the
  // secret after Stop.
  virtual std::string PageAddress() const = 0;
  // Delivers an event to every open event stream. With none open, the event is kept for a few
  // seconds and handed to the first stream that opens (the page may still be starting).
  virtual void Emit(std::string_view event) = 0;
  virtual void Stop() = 0;
};
using DevBridge = PageServer;

struct ServeAddress {
  std::string host;  // as the page's address names it; requests must carry it as their Host
  std::string bind;  // the address the socket binds
  int port = 0;      // 0 picks a free port
};

// Starts serving on `address`, bound exclusively: an address in use fails with "address in use".
// Bridge requests must carry `secret`. Each connection runs on a task of its own; Stop does not
// wait for connections running a call, which keep the server alive.
Result<std::shared_ptr<PageServer>> StartPageServer(const ServeAddress& address, std::string secret,
                                                    std::shared_ptr<const Bindings> bindings,
                                                    std::weak_ptr<Runtime> runtime);

// A fresh secret for one run of a page server: 32 bytes of the system's random source, in hex.
Result<std::string> NewSecret();

// The dev bridge (development builds only): a page server on `address` ("HOST:PORT", loopback
// hosts only). The token comes from NORVESSA_BRIDGE_TOKEN, or is made at random and printed on
// standard output with the URL.
Result<std::shared_ptr<DevBridge>> StartDevBridge(std::string_view address,
                                                  std::shared_ptr<const Bindings> bindings,
                                                  std::weak_ptr<Runtime> runtime);

// What a later launch's activation does in this process (Run shows the window); empty to drop
// activations. Called on the main thread.
void SetActivationHandler(std::function<void()> fn);

}  // namespace norvessa::shell::internal
