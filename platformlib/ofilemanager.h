// OFileManager: file-system helpers. Paths use '/'.
#ifndef TOV_PLATFORMLIB_OFILEMANAGER_H
#define TOV_PLATFORMLIB_OFILEMANAGER_H

#include <cstdint>
#include <memory>

#include "corelib/ostring.h"
#include "platformlib/ostatus.h"

class OFileManager {
 public:
  // Kinds of getFolder.
  static constexpr int FOLDER_PROGRAMS = 0;
  static constexpr int FOLDER_PROGRAM_FILES = 1;
  static constexpr int FOLDER_DESKTOP = 2;
  static constexpr int FOLDER_QUICK_LAUNCH = 3;
  static constexpr int FOLDER_EXECUTABLE = 4;
  static constexpr int FOLDER_APPDATA = 5;
  static constexpr int FOLDER_LOCAL_APPDATA = 6;
  static constexpr int FOLDER_TEMP = 7;
  static constexpr int FOLDER_COMMON_APPDATA = 8;
  static constexpr int FOLDER_START_MENU = 9;
  static constexpr int FOLDER_COMMON_APPDATA_2 = 10;
  static constexpr int FOLDER_CURRENT = 11;

  // Creates every missing level of an absolute path; false for a relative
  // path and when a level cannot be made or the end is not a folder.
  static bool createFolders(const OString* path);
  // The same, with the cause of a failure.
  static OStatus makeFolders(const OString* path);
  static bool doesFolderExist(const OString* path);
  // True for files and folders alike.
  static bool doesFileExist(const OString* path);
  // True only when the path is certainly not there: no such entry, or one of
  // another kind (a file where a folder is wanted, a folder where a file is).
  // False when it is there and also when it cannot be told (no permission, a
  // loop of links, an I/O error): a caller that deletes on "gone" keeps it then.
  static bool isNotFound(const OString* path, bool folder);
  // "%D/%D/%D %D:%D:%D" (month, day, year, hour, minute, second; UTC) of the
  // file's creation (birth) time, or of its last change when the file system keeps none.
  static std::unique_ptr<OString> getFileCreationTimeText(const OString* path);
  // A special folder; forInteractiveUser takes the interactive user's folders
  // (else, and when there is no such user, the calling account's). A look-up
  // of that user that fails for a passing cause waits for a descriptor like
  // any look-up of the user, then answers null with the cause in *failure
  // (logged when failure is null), never the calling account's folders.
  static std::unique_ptr<OString> getFolder(int kind, bool forInteractiveUser, OStatus* failure = nullptr);
  static std::unique_ptr<OString> getExecutablePath();
  // Replaces "%DESKTOP%" and "%TEMP%" (which ends with '/'); unknown folders stay as written.
  static std::unique_ptr<OString> expandFolderVariables(const OString* text);
  // The text before the last '/', expanded; null when that '/' is the first unit.
  static std::unique_ptr<OString> getParentFolder(const OString* path);
  // The text after the last '\' or '/'; null when the path ends with one.
  static std::unique_ptr<OString> getFileName(const OString* path);
  static bool deleteFile(const OString* path);
  // Sets the permission bits of a file or folder, never through a symbolic link.
  static bool setMode(const OString* path, uint32_t mode);
  // Deletes an absolute path that names a regular file or a symbolic link
  // (the link itself), reached without following a link in any folder above
  // it; anything else (relative, ".." or "." steps, folders, FIFOs, devices) is left alone.
  static bool deleteFileOrLinkOnly(const OString* path);
  // Deletes a folder with everything in it (or a single file). Refuses
  // relative and root paths and any empty, "." or ".." step (one trailing '/'
  // aside); never follows a symbolic link, neither in a folder above nor
  // below (a link is removed, not what it points to).
  static bool deleteFolder(const OString* path);
  // Names in the folder matching the wildcard pattern ('*', '?'; null: "*"),
  // "." and ".." included, at most 1000; null when the folder does not exist.
  static std::unique_ptr<OStringArray> listFiles(const OString* folder, const OString* pattern);
  // Windows wildcard match of a whole name: without regard to case, "*.*"
  // matching every name.
  static bool matchesPattern(const OString& name, const OString& pattern);
  // True when path, with "." and ".." steps and links resolved, lies inside folder.
  static bool isInsideFolder(const OString* folder, const std::string& path);
  // Moves a file, also across file systems; an existing target makes it fail.
  static bool moveFile(const OString* from, const OString* to);
  // The same without the log line, with the cause of a failure.
  static OStatus move(const OString* from, const OString* to);
  // Creates a new file with size bytes allocated on the disk; false (and no
  // file) when it exists already or the space cannot be had.
  static bool createEmptyFile(const OString* path, uint64_t size);
  // The same without the log line, with the cause of a failure.
  static OStatus allocateFile(const OString* path, uint64_t size);
  // The name without any of \ / : * ? " < > |.
  static std::unique_ptr<OString> removeInvalidFileNameCharacters(const OString* name);
  // A second name for a file, the source kept (a copy across file systems);
  // an existing target makes it fail (logged). A private file (a download
  // kept to this account) linked into a folder others may enter becomes
  // readable there, as any file made there would be.
  static OStatus linkFile(const OString* from, const OString* to);
};

#endif  // TOV_PLATFORMLIB_OFILEMANAGER_H
