// Notifications on Windows: the balloon of the program's own tray icon. Windows 10 and later
// show it as a toast in the notification centre, under the program file's description
// ("Norvessa", from its version record) and icon, with no application identity to register
// and no Start-menu shortcut to carry one; older systems show the classic balloon. Without a
// tray icon there is nothing to show it on, and the push fails.
#include "notify/notify_backend.h"
#include "tray/tray_win32.h"

namespace norvessa::notify {

Result<> showOnDesktop(const Notification& n) {
  auto shown = tray::ShowBalloon(n.Title, n.Body);
  if (!shown) return Fail(Error::Wrap("notify", shown.error()));
  return {};
}

}  // namespace norvessa::notify
