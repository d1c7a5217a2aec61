#include <libnotify/notify.h>

#include <string>

#include "notify/notify_backend.h"

namespace norvessa::notify {

Result<> showOnDesktop(const Notification& n) {
  // libnotify keeps one global state; only the sender thread ever touches it.
  if (!notify_init(n.AppName.c_str())) {
    return Fail("notify: cannot initialise libnotify");
  }
  NotifyNotification* nn = notify_notification_new(n.Title.c_str(), n.Body.c_str(), nullptr);
  notify_notification_set_app_name(nn, n.AppName.c_str());
  GError* gerr = nullptr;
  bool shown = notify_notification_show(nn, &gerr);
  g_object_unref(nn);
  // libnotify would keep sending to the server instance it first found, even after that
  // server restarted; notifications are rare, so each one looks the server up afresh.
  notify_uninit();
  if (shown) return {};
  std::string text = "notify: show: ";
  text += gerr != nullptr ? gerr->message : "unknown error";
  if (gerr != nullptr) g_error_free(gerr);
  return Fail(std::move(text));
}

}  // namespace norvessa::notify
