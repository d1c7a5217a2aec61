// Looks at and pokes the top-level windows of one process on an X display, for the whole-program
// tests: "list PID TITLE" prints one line "ID viewable|hidden WIDTHxHEIGHT" per window of that
// process with that title; "close ID" sends what a window manager sends for the close button;
// "painted PID TITLE MS" waits up to MS milliseconds for that process's window to show the
// sign-in screen painted (mostly the dark background, and text) and prints "painted" the moment
// it does: looked at every few milliseconds, for the start-up benchmark.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

bool OwnedBy(Display* d, Window w, Atom pid_atom, unsigned long pid) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* prop = nullptr;
  bool owned = pid_atom != None &&
               XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                  &after, &prop) == Success &&
               prop != nullptr && count == 1 && *reinterpret_cast<unsigned long*>(prop) == pid;
  if (prop) XFree(prop);
  return owned;
}

// The top-level windows of `pid` with this title.
std::vector<Window> WindowsOf(Display* d, unsigned long pid, const std::string& title) {
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  std::vector<Window> found;
  XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n);
  for (unsigned i = 0; i < n; ++i) {
    char* name = nullptr;
    bool match = XFetchName(d, children[i], &name) && name != nullptr && title == name;
    if (name) XFree(name);
    if (match && OwnedBy(d, children[i], pid_atom, pid)) found.push_back(children[i]);
  }
  if (children) XFree(children);
  return found;
}

int List(Display* d, unsigned long pid, const std::string& title) {
  for (Window w : WindowsOf(d, pid, title)) {
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    std::printf("%lu %s %dx%d\n", w, a.map_state == IsViewable ? "viewable" : "hidden", a.width,
                a.height);
  }
  return 0;
}

// The same test as the whole-program tests' screenshots: over 60% of the pixels the dark
// background (within 2 of #0c0d10) and over 200 light ones (text).
bool Painted(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
  XImage* img = XGetImage(d, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (img == nullptr) return false;
  long dark = 0, light = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      unsigned long px = XGetPixel(img, x, y);
      int r = int(px >> 16 & 0xff), g = int(px >> 8 & 0xff), b = int(px & 0xff);
      dark += std::abs(r - 0x0c) <= 2 && std::abs(g - 0x0d) <= 2 && std::abs(b - 0x10) <= 2;
      light += r >= 0xb0 && g >= 0xb0 && b >= 0xb0;
    }
  }
  XDestroyImage(img);
  return dark > long(a.width) * a.height * 6 / 10 && light > 200;
}

int WaitPainted(Display* d, unsigned long pid, const std::string& title, long ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    bool painted = false;
    for (Window w : WindowsOf(d, pid, title)) painted = painted || Painted(d, w);
    if (painted) {
      std::printf("painted\n");
      std::fflush(stdout);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::fprintf(stderr, "xwin: not painted within %ld ms\n", ms);
  return 1;
}

int Close(Display* d, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XSync(d, False);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "xwin: cannot open display\n");
    return 2;
  }
  int rc = 2;
  if (argc == 4 && std::strcmp(argv[1], "list") == 0) {
    rc = List(d, std::strtoul(argv[2], nullptr, 10), argv[3]);
  } else if (argc == 3 && std::strcmp(argv[1], "close") == 0) {
    rc = Close(d, Window(std::strtoul(argv[2], nullptr, 10)));
  } else if (argc == 5 && std::strcmp(argv[1], "painted") == 0) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // a window may go meanwhile
    rc = WaitPainted(d, std::strtoul(argv[2], nullptr, 10), argv[3],
                     std::strtol(argv[4], nullptr, 10));
  } else {
    std::fprintf(stderr,
                 "usage: xwin list PID TITLE | xwin close ID | xwin painted PID TITLE MS\n");
  }
  XCloseDisplay(d);
  return rc;
}
