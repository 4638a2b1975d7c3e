/*
 * Finds a top-level window of a set of process ids on an X display and keeps the open connection
 * with the window id; the OWindow closes that connection when destroyed, and a search that finds
 * nothing closes it itself. Candidates come from the window manager's client list, else from the
 * root's children, and each one's _NET_WM_PID is compared with the pids.
 */
#include "platformlib/owindow.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platformlib/osystem.h"

namespace {

Display* asDisplay(void* d) { return static_cast<Display*>(d); }

// A window may vanish at any moment; Xlib's default handler would end the process.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

std::vector<unsigned long> longProperty(Display* d, Window w, Atom property, Atom type) {
  std::vector<unsigned long> values;
  // XInternAtom with only_if_exists True gives None for an atom the server does not know, so no
  // window can carry that property and the query is skipped.
  if (property == None) return values;
  Atom actualType;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 65536, False, type, &actualType, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && format == 32) {
    // Xlib returns format 32 data as an array of long whatever the server's word size, hence the
    // unsigned long view.
    auto* longs = reinterpret_cast<unsigned long*>(data);
    values.assign(longs, longs + count);
  }
  if (data) XFree(data);
  return values;
}

bool hasWindowManager(Display* d) {
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
  return !longProperty(d, DefaultRootWindow(d), check, XA_WINDOW).empty();
}

}  // namespace

std::unique_ptr<OWindow> OWindow::findForProcess(pid_t pid) { return findForProcesses({pid}); }

std::unique_ptr<OWindow> OWindow::findForProcesses(const std::vector<pid_t>& pids) {
  static std::once_flag once;
  // The handler is process-wide and is installed once, before the first request of any connection
  // can fail.
  std::call_once(once, [] { XSetErrorHandler(ignoreErrors); });
  auto user = OSystem::getUserHandleForInteractiveSession();
  std::string name = user && !user->display.empty() ? user->display : std::string();
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (d == nullptr) return nullptr;
  Window root = DefaultRootWindow(d);
  Atom pidAtom = XInternAtom(d, "_NET_WM_PID", True);
  std::vector<unsigned long> windows = longProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST", True), XA_WINDOW);
  if (windows.empty()) {
    Window parent, rootReturn;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, root, &rootReturn, &parent, &children, &count) && children != nullptr) {
      windows.assign(children, children + count);
    }
    if (children) XFree(children);
  }
  for (unsigned long w : windows) {
    std::vector<unsigned long> owner = longProperty(d, w, pidAtom, XA_CARDINAL);
    // Only the first _NET_WM_PID value counts; the first match in list order wins and takes over
    // the connection.
    if (!owner.empty() && std::find(pids.begin(), pids.end(), static_cast<pid_t>(owner[0])) != pids.end()) {
      return std::unique_ptr<OWindow>(new OWindow(d, w));
    }
  }
  XCloseDisplay(d);
  return nullptr;
}

OWindow::~OWindow() { XCloseDisplay(asDisplay(display_)); }

bool OWindow::setForeground() {
  Display* d = asDisplay(display_);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(d, window_, &attributes)) return false;
  if (hasWindowManager(d)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window_;
    event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: the user asked for it
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XRaiseWindow(d, window_);
    // Input focus can only go to a viewable window, so an unmapped one is just raised.
    if (attributes.map_state == IsViewable) XSetInputFocus(d, window_, RevertToParent, CurrentTime);
  }
  // Flushes the requests and waits until the server has handled them before reporting success.
  XSync(d, False);
  return true;
}

bool OWindow::isIconic() {
  Display* d = asDisplay(display_);
  Atom wmState = XInternAtom(d, "WM_STATE", True);
  std::vector<unsigned long> state = longProperty(d, window_, wmState, wmState);
  // WM_STATE, which a window manager sets, decides when present; its first field is the state.
  if (!state.empty()) return state[0] == IconicState;
  Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", True);
  for (unsigned long s : longProperty(d, window_, XInternAtom(d, "_NET_WM_STATE", True), XA_ATOM)) {
    if (hidden != None && s == hidden) return true;
  }
  // Without a window manager an iconified window is simply unmapped.
  XWindowAttributes attributes;
  return XGetWindowAttributes(d, window_, &attributes) && attributes.map_state == IsUnmapped;
}

bool OWindow::restore() {
  Display* d = asDisplay(display_);
  XMapWindow(d, window_);
  // The map request must reach the server before activation is asked for.
  XSync(d, False);
  return setForeground();
}
