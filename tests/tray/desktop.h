// A desktop for tray tests and benchmarks: Xvfb, a private session bus with a
// StatusNotifierWatcher, and a GTK main loop on a thread of its own.
#pragma once

#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "testutil/testutil.h"

namespace norvessa::tray::testing {

using namespace std::chrono_literals;
using testutil::Process;

// Asks the shell through "command -v"; exit status 0 means the program was found on PATH.
inline bool Have(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class Desktop {
 public:
  // `watcher` is the sni_watcher program.
  bool Start(const std::string& watcher, std::string* why) {
    // With "-displayfd 1", Xvfb writes its display number to standard output, which Process
    // captures. A line "99" would become DISPLAY ":99".
    xvfb_ = std::make_unique<Process>(std::vector<std::string>{
        "Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
    auto display = xvfb_->ReadLine(15s);
    bus_ = std::make_unique<Process>(std::vector<std::string>{
        "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
    auto address = bus_->ReadLine(10s);
    // The comma expression stores the reason and then returns false.
    if (!display || !address) return *why = "Xvfb or dbus-daemon did not start", false;
    // The variables are set only after both children have answered. The watcher started next
    // inherits DBUS_SESSION_BUS_ADDRESS and so joins the private bus.
    display_.emplace("DISPLAY", ":" + *display);
    no_a11y_.emplace("NO_AT_BRIDGE", "1");
    address_.emplace("DBUS_SESSION_BUS_ADDRESS", *address);
    watcher_ = std::make_unique<Process>(std::vector<std::string>{watcher});
    if (watcher_->ReadLine(10s) != "ready") return *why = "the watcher did not start", false;
    // loop_ is published under mu_. If gtk_init_check fails, loop_ stays null, the thread ends,
    // and Start returns false after 10 s.
    gtk_ = std::thread([this] {
      if (!gtk_init_check(nullptr, nullptr)) return;
      {
        std::lock_guard lock(mu_);
        loop_ = g_main_loop_new(nullptr, FALSE);
      }
      g_main_loop_run(loop_);
    });
    return testutil::WaitFor(
        [&] {
          std::lock_guard lock(mu_);
          return loop_ != nullptr;
        },
        10s);
  }
  // Waits for the watcher to report the next item registered.
  bool Registered(std::chrono::milliseconds timeout) {
    // Each call consumes one line of the watcher's output, so an "unregistered" line makes this
    // return false.
    auto line = watcher_->ReadLine(timeout);
    return line && line->starts_with("registered ");
  }
  // Quits the loop and joins the thread before the members go. Reverse declaration order then
  // restores the variables and stops the watcher, then the bus, then Xvfb.
  ~Desktop() {
    {
      std::lock_guard lock(mu_);
      if (loop_) g_main_loop_quit(loop_);
    }
    if (gtk_.joinable()) gtk_.join();
  }

 private:
  std::unique_ptr<Process> xvfb_, bus_, watcher_;
  std::optional<testutil::ScopedEnv> display_, address_, no_a11y_;
  std::mutex mu_;
  GMainLoop* loop_ = nullptr;
  std::thread gtk_;
};

}  // namespace norvessa::tray::testing
