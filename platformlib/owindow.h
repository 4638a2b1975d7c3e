// OWindow: a top-level window on the X display (the interactive user's, else
// $DISPLAY), found through _NET_CLIENT_LIST and _NET_WM_PID, or the root's
// children when no window manager keeps that list. Without a reachable display
// no window is ever found.
#ifndef TOV_PLATFORMLIB_OWINDOW_H
#define TOV_PLATFORMLIB_OWINDOW_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

class OWindow {
 public:
  // The first top-level window whose _NET_WM_PID is pid; null when none.
  static std::unique_ptr<OWindow> findForProcess(pid_t pid);
  // The first top-level window of any of the processes.
  static std::unique_ptr<OWindow> findForProcesses(const std::vector<pid_t>& pids);
  ~OWindow();
  OWindow(const OWindow&) = delete;
  OWindow& operator=(const OWindow&) = delete;

  // Asks the window manager to activate the window (raises and focuses it without one).
  bool setForeground();
  // Minimised (iconic, or hidden by the window manager).
  bool isIconic();
  // Maps the window again and activates it.
  bool restore();
  unsigned long id() const { return window_; }

 private:
  OWindow(void* display, unsigned long window) : display_(display), window_(window) {}
  void* display_;  // Display*, owned
  unsigned long window_;
};

#endif  // TOV_PLATFORMLIB_OWINDOW_H
