// Drops files onto a window of the X server as a file manager does (the XDND protocol): a
// source window of its own owns the drag selection, enters the target, moves over the given
// point, drops once the target accepts, hands over the paths as text/uri-list and waits for
// the target to say it is done. For whole runs under Xvfb, where no desktop can drag.
//
//   kavri_test_xdnd_drop WINDOW X Y PATH...   (WINDOW a decimal X window id, X Y in the window)
//
// Exit status 0 once the target finished the drop; 1 with a reason on standard error.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string uri_of(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int fail(const char* why) {
  std::fprintf(stderr, "xdnd drop: %s\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return fail("usage: WINDOW X Y PATH...");
  const Window target = std::strtoul(argv[1], nullptr, 10);
  const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
  std::string list;
  for (int i = 4; i < argc; ++i) list += uri_of(argv[i]) + "\r\n";

  Display* d = XOpenDisplay(nullptr);
  if (!d) return fail("cannot open the display");
  const Window root = DefaultRootWindow(d);
  const Window source = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, source, PropertyChangeMask);
  auto atom = [&](const char* n) { return XInternAtom(d, n, False); };
  const Atom aware = atom("XdndAware"), enter = atom("XdndEnter"), position = atom("XdndPosition"),
             status = atom("XdndStatus"), drop = atom("XdndDrop"), finished = atom("XdndFinished"),
             leave = atom("XdndLeave"), selection = atom("XdndSelection"), copy = atom("XdndActionCopy"),
             uri_list = atom("text/uri-list");

  // The protocol version the target speaks, from its XdndAware property.
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* prop = nullptr;
  if (XGetWindowProperty(d, target, aware, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &prop) != Success ||
      n == 0 || !prop)
    return fail("the window takes no drops (no XdndAware)");
  const long version = std::min<long>(5, static_cast<long>(*reinterpret_cast<Atom*>(prop)));
  XFree(prop);

  XSetSelectionOwner(d, selection, source, CurrentTime);
  int root_x = 0, root_y = 0;
  Window child = 0;
  XTranslateCoordinates(d, target, root, x, y, &root_x, &root_y, &child);

  auto send = [&](Atom what, long l1, long l2, long l3, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = d;
    e.xclient.window = target;
    e.xclient.message_type = what;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(source);
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(d, target, False, NoEventMask, &e);
    XFlush(d);
  };
  send(enter, version << 24, static_cast<long>(uri_list), 0, 0);
  send(position, 0, (static_cast<long>(root_x) << 16) | root_y, CurrentTime, static_cast<long>(copy));

  // Answers come as events: the status, the request for the paths, the finish.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool dropped = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!XPending(d)) {
      struct timespec ts{0, 5'000'000};
      nanosleep(&ts, nullptr);
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == ClientMessage && e.xclient.message_type == status && !dropped) {
      if (!(e.xclient.data.l[1] & 1)) {
        send(leave, 0, 0, 0, 0);
        return fail("the window refused the drop");
      }
      dropped = true;
      send(drop, 0, CurrentTime, 0, 0);
    } else if (e.type == SelectionRequest) {
      const XSelectionRequestEvent& r = e.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.display = d;
      reply.xselection.requestor = r.requestor;
      reply.xselection.selection = r.selection;
      reply.xselection.target = r.target;
      reply.xselection.time = r.time;
      reply.xselection.property = None;
      if (r.target == uri_list || r.target == XA_STRING || r.target == atom("UTF8_STRING")) {
        const Atom into = r.property != None ? r.property : r.target;
        XChangeProperty(d, r.requestor, into, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.xselection.property = into;
      }
      XSendEvent(d, r.requestor, False, NoEventMask, &reply);
      XFlush(d);
    } else if (e.type == ClientMessage && e.xclient.message_type == finished) {
      XCloseDisplay(d);
      return 0;
    }
  }
  return fail("no answer from the window within 60 s");
}
