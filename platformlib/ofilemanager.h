// OFileManager: file-system helpers. Paths use '/'.
#ifndef TOV_PLATFORMLIB_OFILEMANAGER_H
#define TOV_PLATFORMLIB_OFILEMANAGER_H

#include <memory>

#include "corelib/ostring.h"

class OFileManager {
 public:
  // Creates every missing level of an absolute path; false for a relative path.
  static bool createFolders(const OString* path);
  static bool doesFolderExist(const OString* path);
  // True for files and folders alike.
  static bool doesFileExist(const OString* path);
  static bool deleteFile(const OString* path);
  // Names in the folder matching the wildcard pattern ('*', '?'; null: "*"),
  // "." and ".." included, at most 1000; null when the folder does not exist.
  static std::unique_ptr<OStringArray> listFiles(const OString* folder, const OString* pattern);
  // Windows wildcard match of a whole name.
  static bool matchesPattern(const OString& name, const OString& pattern);
};

#endif  // TOV_PLATFORMLIB_OFILEMANAGER_H
