// File: shell/webview.h
//
// The seam between the window shell (in the program) and its web view, which lives in a module
// of its own, norvessa-webview.so, opened with dlopen at the window's first show: a program that
// is never shown maps none of the web engine's libraries, and none of their heap or threads
// exist in it.
//
// The module is a thin layer over WebKitGTK and decides nothing: which files the page gets,
// what its bridge requests do, which navigations it may make and when its bridge counts as gone
// are the shell's, behind Host. The program exports none of its names (it is linked with
// --no-export-dynamic), so everything the module needs crosses here: the shell hands it a Host
// and ViewSettings, and gets back a View from the one exported factory, kFactoryName.
//
// Promises:
// - Every call either way is made on the GTK main thread, and each Host call returns before the
//   module goes on; a SchemeRequest may be answered later (from the main thread), and its
//   destructor releases the engine's request there.
// - Both sides are built from the same sources with the same compiler and C++ library, so C++
//   types cross as they are; kInterfaceVersion changes with every change to this header, and a
//   module built for another version returns no view.
// - The module is never closed once opened (the web engine cannot be unloaded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace norvessa::shell::webview {

constexpr uint32_t kInterfaceVersion = 1;

// The module's file name, and the name of its factory (a NewViewFn).
constexpr char kModuleFile[] = "norvessa-webview.so";
constexpr char kFactoryName[] = "norvessa_webview_new";

// One request of the page to the program's own scheme. Answered at most once; one destroyed
// unanswered leaves the page's request to the engine, which fails it when the view goes.
class SchemeRequest {
 public:
  virtual ~SchemeRequest() = default;
  virtual std::string_view uri() const = 0;
  // The path part of the address; nothing when the engine gives none.
  virtual std::optional<std::string_view> path() const = 0;
  // Empty when the engine gives none.
  virtual std::string_view method() const = 0;
  // Whether the request comes from this module's view (not another view of the engine).
  virtual bool FromView() const = 0;
  // The request's body, at most `max` bytes: nothing when it is larger or unreadable, empty when
  // it has none.
  virtual std::optional<std::string> ReadBody(size_t max) = 0;
  // Finishes the request with `body` as its whole answer, the page's security policy set on it.
  // A body marked as lasting (it lives as long as the program, as embedded files do) is not
  // copied.
  virtual void Respond(int status, std::string_view content_type, std::string_view body,
                       bool lasting = false) = 0;
};

// What the view asks of the shell.
class Host {
 public:
  virtual ~Host() = default;
  virtual void ServeScheme(std::unique_ptr<SchemeRequest> request) = 0;
  // Whether the page may go to `uri`: true to let the view go there, false to ignore the step
  // entirely. `new_window` is a request for a window of its own.
  virtual bool MayNavigate(std::string_view uri, bool new_window) = 0;
  // A new document started loading in the view: the old one's bridge is gone.
  virtual void LoadStarted() = 0;
};

struct ViewSettings {
  // The program's own scheme ("norvessa"), served by Host::ServeScheme, secure and CORS-enabled.
  std::string scheme;
  // The Content-Security-Policy header of every answer to the scheme.
  std::string csp;
  // Added to every top-level document at its start, in this order.
  std::vector<std::string> scripts;
  // The colour the view paints under the page; alpha 0 leaves the engine's own.
  uint8_t background_r = 0, background_g = 0, background_b = 0, background_a = 0;
};

class View {
 public:
  virtual ~View() = default;
  // The view's widget, for the shell to put into its window; the window owns it from then on.
  virtual GtkWidget* widget() = 0;
  // The address of the page shown, empty before the first load.
  virtual std::string uri() const = 0;
  virtual void Load(std::string_view uri) = 0;
  // Runs `script` in the page, answer ignored.
  virtual void RunScript(std::string_view script) = 0;
};

// The factory: nothing when `version` is not the module's kInterfaceVersion. `host` outlives the
// view.
using NewViewFn = View* (*)(uint32_t version, const ViewSettings& settings, Host& host);

}  // namespace norvessa::shell::webview
