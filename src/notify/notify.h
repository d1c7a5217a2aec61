// File: notify/notify.h
//
// Desktop notifications for the three events the user hears about outside the window: a
// tunnel came up, a tunnel went down, something failed. Sending is fire-and-forget: callers
// never learn whether a notification was shown, and a call never blocks on the desktop's
// notification server. Notifications are handed to one background sender thread through a
// bounded queue and shown in the order they were pushed; a refused or failed notification
// (the queue being full included) leaves exactly one warning record "toast push failed" with
// the attributes `title` and `err`, and nothing else happens.
//
// App and the tray hooks take a Notifier, so their tests can pass a recording one; Desktop()
// is the real one. Safe to call from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace norvessa::notify {

inline constexpr std::string_view kAppName = "Norvessa";

// One notification as the desktop's notification server receives it.
struct Notification {
  std::string AppName;
  std::string Title;
  std::string Body;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // "Norvessa connected", body "Exit: " + exit.
  virtual void Connected(std::string_view exit) = 0;
  // "Norvessa disconnected", body "Your traffic is no longer protected.".
  virtual void Disconnected() = 0;
  // "Norvessa error", body the message unchanged.
  virtual void Errorf(std::string_view message) = 0;
};

// The notifications of the three kinds, as Desktop() sends them.
Notification ConnectedNotification(std::string_view exit);
Notification DisconnectedNotification();
Notification ErrorNotification(std::string_view message);

// The notifier that shows notifications on the desktop: freedesktop notifications over the
// session D-Bus on Linux, the balloon of the program's tray icon on Windows (a toast on
// Windows 10 and later). One process-wide instance.
std::shared_ptr<Notifier> Desktop();

// Queues a copy of `n` for the background sender and returns at once.
void push(const Notification& n);

// Waits until every notification pushed before the call has been handed to the server (or
// has failed), at most `timeout`; false if the time ran out. For tests and orderly exits.
bool Flush(std::chrono::milliseconds timeout);

}  // namespace norvessa::notify
