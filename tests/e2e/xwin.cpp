// Looks at and pokes the top-level windows of one process on an X display, for the whole-program
// tests: "list PID TITLE" prints one line "ID viewable|hidden WIDTHxHEIGHT" per window of that
// process with that title; "close ID" sends what a window manager sends for the close button.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

int List(Display* d, unsigned long pid, const std::string& title) {
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n);
  for (unsigned i = 0; i < n; ++i) {
    char* name = nullptr;
    bool match = XFetchName(d, children[i], &name) && name != nullptr && title == name;
    if (name) XFree(name);
    if (!match || !OwnedBy(d, children[i], pid_atom, pid)) continue;
    XWindowAttributes a;
    XGetWindowAttributes(d, children[i], &a);
    std::printf("%lu %s %dx%d\n", children[i], a.map_state == IsViewable ? "viewable" : "hidden",
                a.width, a.height);
  }
  if (children) XFree(children);
  return 0;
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
  } else {
    std::fprintf(stderr, "usage: xwin list PID TITLE | xwin close ID\n");
  }
  XCloseDisplay(d);
  return rc;
}
