// OPrivateFile: files that hold what others sent or what the games' state is
// (logs, crash reports, data files and their journals) are read by the
// service's account alone: mode 0600, whatever mode an older version left.
#ifndef TOV_PLATFORMLIB_OPRIVATEFILE_H
#define TOV_PLATFORMLIB_OPRIVATEFILE_H

#include "corelib/ostring.h"
#include "platformlib/ostatus.h"

class OPrivateFile {
 public:
  static constexpr unsigned kMode = 0600;
  // Brings an existing file to 0600, or creates it empty with that mode.
  static bool prepare(const OString* path);
  // Brings an existing file of this account to 0600; true when it is missing or now private.
  static bool restrict(const OString* path);
  // restrict for every file of the folder whose name starts with prefix.
  static void restrictFolder(const OString* folder, const OString* prefix);
  // A folder only this account may enter (0700), created when missing; false when it is not so.
  static bool prepareFolder(const OString* path);
  // prepareFolder with the cause of a failure: the call that failed, or EPERM
  // for a folder of another account.
  static OStatus keepFolder(const OString* path);
  // prepareFolder, and whatever is made inside it later, by any part of the
  // program, is this account's alone too: files 0600, folders 0700 (the
  // folder's default ACL, which the file system applies to every file and
  // folder made below it). Where the file system has no ACLs the folder is
  // still 0700. A failure when the folder is not private, with its cause.
  static OStatus prepareTree(const OString* path);
  // The mode a private file takes when it is shared into a folder others may
  // enter (a hard link): group and others get the owner's read and execute bits.
  static unsigned sharedMode(unsigned mode);
  // restrict on a descriptor already open (also inside a signal handler).
  static void restrictOpen(int fd);
};

#endif  // TOV_PLATFORMLIB_OPRIVATEFILE_H
