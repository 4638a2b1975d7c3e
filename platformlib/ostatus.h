// OStatus: the result of a file, process or registry call. A failure carries
// the Windows code the system's texts print, the errno it came from and what
// was being done, so the caller can log or show the cause instead of a bare false.
#ifndef TOV_PLATFORMLIB_OSTATUS_H
#define TOV_PLATFORMLIB_OSTATUS_H

#include <cerrno>
#include <cstdint>
#include <string>

struct OStatus {
  uint32_t code = 0;    // 0: success
  int err = 0;          // the errno behind code, 0 when there is none
  std::string context;  // the call and its path, e.g. "mkdir /a/b"

  bool ok() const { return code == 0; }
  explicit operator bool() const { return ok(); }
  // The disk or the user's quota is full: the only failure that reads as want of storage space.
  bool outOfSpace() const { return err == ENOSPC || err == EDQUOT; }
  // The process or the system has no descriptor left: it passes once other files are closed.
  bool outOfDescriptors() const { return err == EMFILE || err == ENFILE; }
  // A want that passes (descriptors, memory, a call to try again): it answers nothing about what was asked.
  bool isPassing() const { return outOfDescriptors() || err == EAGAIN || err == ENOMEM || err == EINTR; }

  static OStatus success() { return {}; }
  // A failure from an errno value (0 counts as EIO: a failure is never success).
  static OStatus fromErrno(int err, std::string context);
  // A failure with a Windows code and no errno behind it.
  static OStatus fromCode(uint32_t code, std::string context);
  // "<context>: <errno text> (error <code>)", or "success".
  std::string message() const;
};

#endif  // TOV_PLATFORMLIB_OSTATUS_H
