// The platform side of notify: shows one notification, blocking until the desktop's
// notification server has answered. Called only from the sender thread.
#pragma once

#include "core/error.h"
#include "notify/notify.h"

namespace norvessa::notify {

Result<> showOnDesktop(const Notification& n);

}  // namespace norvessa::notify
