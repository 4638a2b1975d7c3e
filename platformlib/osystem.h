// OSystem: questions to the operating system: the device id, time stamps,
// the version block of a program, the interactive user and user ids, and the
// code-signature checks that decide whether a program may be started.
#ifndef TOV_PLATFORMLIB_OSYSTEM_H
#define TOV_PLATFORMLIB_OSYSTEM_H

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "corelib/ostring.h"
#include "platformlib/osignedfile.h"
#include "platformlib/ouseraccount.h"

// A user's identity, the stand-in for a SID.
struct OSid {
  uid_t uid = 0;
};

class OSystem {
 public:
  // Kinds of getVersionInfo.
  static constexpr int PRODUCT_NAME = 0;
  static constexpr int FILE_DESCRIPTION = 1;
  static constexpr int PRODUCT_VERSION = 2;
  static constexpr int SUPPORT_FLAGS = 3;

  // The current UTC time as "%d-%2d-%d %2d:%2d:%2d".
  static std::unique_ptr<OString> getTimestamp();
  // Hands the allocator's free pages back to the system (after a burst of large buffers).
  static void releaseFreeMemory();
  // Caps the allocator's arenas: each thread that allocates may otherwise get an
  // arena of its own, and after a burst of connection threads each keeps pages
  // that a trim cannot return. Call before threads start.
  static void limitAllocatorArenas(int arenas);
  // Local wall-clock seconds since 1970 (the zone's offset included).
  static uint64_t getLocalFileTime();

  // The text up to and including the first ".exe" (else ".ifn") found after the first unit.
  static std::unique_ptr<OString> getExecutableFromCommandLine(const OString* commandLine);
  // The common name of the verified signer of the file; null when it is not validly signed.
  static std::unique_ptr<OString> getSignerName(const OString* path);
  // Whether the program the command line starts is validly signed by the expected publisher.
  static bool isSignedByPublisher(const OString* commandLine);
  // The same check, keeping the verified file open so that exactly it can be started.
  static std::unique_ptr<OSignedFile> openSignedByPublisher(const OString* commandLine);

  // A value of a program's version block (null path: this program); null when missing.
  static std::unique_ptr<OString> getVersionInfo(const OString* path, int kind);

  // The MachineGuid registry value, seeded on first use from a keyed hash of machine-id.
  static std::unique_ptr<OString> getUniqueDeviceID();

  // How long a look-up of the interactive user waits for a descriptor (through ODescriptorWait, as a
  // connection's owner look-up does), as long as a file's open waits: a shortage lasts while downloads hold them.
  static constexpr int64_t kUserLookupWaitMs = 30000;

  // The user of the active seat0 session (else the console user from utmp);
  // TOV_INTERACTIVE_USER names it instead when set (empty: nobody). Null when
  // nobody, and also when the look-up failed for a passing cause (no
  // descriptor, no memory): that is no "nobody", so failure (may be null:
  // then the cause is logged) gets the cause and stays success for nobody.
  static std::unique_ptr<OUserAccount> getUserHandleForInteractiveSession(OStatus* failure = nullptr);
  // The same, a want of descriptors waited out up to waitMs; failure as above.
  static std::unique_ptr<OUserAccount> waitForInteractiveUser(int64_t waitMs, OStatus* failure);
  // Its id, after a wait of kUserLookupWaitMs at most; failure as above.
  static std::unique_ptr<OSid> getUserSIDForInteractiveSession(OStatus* failure = nullptr);
  // The effective user of a process (0: this process); null when it cannot be read.
  static std::unique_ptr<OSid> getProcessUserSID(pid_t pid);
  // "S-1-5-18" for root, "S-1-22-1-<uid>" for anyone else.
  static std::unique_ptr<OString> convertSIDtoString(const OSid* sid);
};

#endif  // TOV_PLATFORMLIB_OSYSTEM_H
