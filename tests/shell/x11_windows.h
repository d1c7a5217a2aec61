// Looking at and poking the windows on a test X display (kept apart: Xlib's macros clash with
// the test framework's names).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace norvessa::shell {

struct WindowInfo {
  bool viewable = false;
  int width = 0, height = 0;
};

// The top-level windows that process `pid` created with this title.
std::vector<WindowInfo> FindWindows(const std::string& display, pid_t pid, const std::string& title,
                                    std::vector<unsigned long>* ids = nullptr);
bool AnyViewable(const std::vector<WindowInfo>& ws);
// The share of a window's pixels that are exactly this colour, and of those that are white; a
// negative share when the window cannot be read.
struct ColourShares {
  double colour = -1, white = -1;
};
ColourShares ShareOf(const std::string& display, unsigned long window, unsigned rgb);
// The widths of the icons a window carries for window managers (_NET_WM_ICON), in its order.
std::vector<int> IconWidths(const std::string& display, unsigned long window);
// What a window manager sends when the user clicks the close button.
void SendDelete(const std::string& display, unsigned long window);

}  // namespace norvessa::shell
