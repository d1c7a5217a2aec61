/*
 * Each query opens its own Xlib connection to the named display, reads window names, the
 * _NET_WM_PID property, attributes, image pixels or the icon property, and closes the connection
 * before returning. The only state calls share is the process-wide error handler that each
 * installs. FindWindows can return window ids, which ShareOf, IconWidths and SendDelete then take.
 * A display that fails to open yields the empty or negative defaults.
 */
#include "x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace norvessa::shell {

namespace {
// A window may go away between listing it and asking about it (a program of an earlier test
// ending, a window being torn down); Xlib's default handler would end the test run.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }
}  // namespace

// The top-level windows that process `pid` created with this title.
std::vector<WindowInfo> FindWindows(const std::string& display, pid_t pid, const std::string& title,
                                    std::vector<unsigned long>* ids) {
  std::vector<WindowInfo> found;
  XSetErrorHandler(&IgnoreXErrors);
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return found;
  // With only_if_exists set, this is None when no client has interned the atom, and then a title
  // match alone decides.
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  Window root_ret, parent, *children = nullptr;
  unsigned n = 0;
  // Only the root's direct children are examined.
  XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n);
  for (unsigned i = 0; i < n; ++i) {
    char* name = nullptr;
    bool match = XFetchName(d, children[i], &name) && name != nullptr && title == name;
    if (name) XFree(name);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* prop = nullptr;
    if (match && pid_atom != None &&
        XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &prop) == Success &&
        prop != nullptr && count == 1) {
      // Format-32 items come back as unsigned long, so the PID is read as one long; a window
      // lacking the property keeps its title match.
      match = pid_t(*reinterpret_cast<unsigned long*>(prop)) == pid;
    }
    if (prop) XFree(prop);
    if (!match) continue;
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, children[i], &attrs)) continue;
    // IsViewable means the window and all its ancestors are mapped.
    found.push_back({attrs.map_state == IsViewable, attrs.width, attrs.height});
    if (ids) ids->push_back(children[i]);
  }
  if (children) XFree(children);
  XCloseDisplay(d);
  return found;
}

bool AnyViewable(const std::vector<WindowInfo>& ws) {
  for (const auto& w : ws) {
    if (w.viewable) return true;
  }
  return false;
}

ColourShares ShareOf(const std::string& display, unsigned long w, unsigned rgb) {
  ColourShares out;
  XSetErrorHandler(&IgnoreXErrors);
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return out;
  XWindowAttributes attrs{};
  // XGetImage needs a viewable window, so an unmapped one leaves both shares at -1.
  if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) {
    if (XImage* img = XGetImage(d, w, 0, 0, unsigned(attrs.width), unsigned(attrs.height),
                                AllPlanes, ZPixmap)) {
      long same = 0, white = 0, all = long(attrs.width) * attrs.height;
      for (int y = 0; y < attrs.height; ++y) {
        for (int x = 0; x < attrs.width; ++x) {
          // The mask keeps the low 24 bits; e.g. a 10x10 window with 25 pixels equal to rgb gives
          // a colour share of 0.25.
          unsigned long px = XGetPixel(img, x, y) & 0xffffff;
          same += px == rgb;
          white += px == 0xffffff;
        }
      }
      XDestroyImage(img);
      // A zero-sized window would divide by zero, so it keeps the defaults.
      if (all > 0) out = {double(same) / all, double(white) / all};
    }
  }
  XCloseDisplay(d);
  return out;
}

std::vector<int> IconWidths(const std::string& display, unsigned long w) {
  std::vector<int> widths;
  XSetErrorHandler(&IgnoreXErrors);
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return widths;
  Atom icon = XInternAtom(d, "_NET_WM_ICON", False);
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* prop = nullptr;
  // The length is counted in 32-bit items, so 1<<24 asks for enough to cover any realistic icon
  // set.
  if (XGetWindowProperty(d, w, icon, 0, 1L << 24, False, XA_CARDINAL, &type, &format, &count,
                         &after, &prop) == Success &&
      prop != nullptr) {
    // Each icon: its width and height, then that many pixels; Xlib hands 32-bit items as longs.
    const auto* v = reinterpret_cast<const unsigned long*>(prop);
    // For icons of 16x16 then 32x32, i is 0 (push 16), then 258 (push 32), then 1284. The i+2 test
    // stops before a header cut short.
    for (unsigned long i = 0; i + 2 <= count; i += 2 + v[i] * v[i + 1]) widths.push_back(int(v[i]));
  }
  if (prop) XFree(prop);
  XCloseDisplay(d);
  return widths;
}

// What a window manager sends when the user clicks the close button.
void SendDelete(const std::string& display, unsigned long w) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return;
  XSetErrorHandler(&IgnoreXErrors);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With NoEventMask, the event goes to the client that created the window.
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
}

}  // namespace norvessa::shell
