/*
 * Carries out file and folder work on a POSIX system for callers that pass OString paths. Each
 * public method narrows the path, calls the system or the OFileSystem wrapper, and turns errno
 * into an OStatus or a bool, sometimes with a log line. Special folders come from AccountFolders,
 * which foldersOf fills from either the interactive user's account or the calling account and its
 * environment. Deletions go through openParentFolder and removeEntry, which reach each step by
 * descriptor without following links. Moves and links fall back to copyForMove when the system
 * refuses a rename or hard link.
 */
#include "platformlib/ofilemanager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "corelib/ologger.h"
#include "platformlib/oerrorcodes.h"
#include "platformlib/ofilesystem.h"
#include "platformlib/oplatformpaths.h"
#include "platformlib/oprivatefile.h"
#include "platformlib/osystem.h"
#include "platformlib/ouseraccount.h"

namespace {

constexpr char16_t kDesktopVariable[] = u"%DESKTOP%";
constexpr char16_t kTempVariable[] = u"%TEMP%";
constexpr char16_t kInvalidNameCharacters[] = u"\\/:*?\"<>|";

// Wraps a narrow string as a new OString; most folder paths that getFolder returns are built this
// way.
std::unique_ptr<OString> text(const std::string& s) { return std::make_unique<OString>(std::string_view(s)); }

// The folders of an account: for the calling account its XDG variables
// apply, for another user the defaults below that user's home.
struct AccountFolders {
  // Null only when foldersOf stops at a failed interactive look-up; on every other path it is
  // filled before the home is checked.
  std::unique_ptr<OUserAccount> account;
  std::string configHome;
  std::string dataHome;
  bool interactive = false;  // the account is the interactive user
};

// Only an absolute value counts, so an unset, empty or relative variable gives the fallback. Every
// folder built from the result therefore starts with '/' whenever the fallback does.
std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? std::string(value) : fallback;
}

// False, with the cause in *failure, when the interactive user could not be
// looked up for a passing cause (no descriptor, no memory): that is no "nobody",
// and the calling account's folders (the service's own) are no stand-in.
bool foldersOf(bool forInteractiveUser, AccountFolders* out, OStatus* failure = nullptr) {
  // A null account with a successful status means there is no interactive user; only a failed
  // status stops here. This lets the caller tell a passing failure apart from "nobody".
  if (forInteractiveUser) {
    OStatus why;
    out->account = OSystem::waitForInteractiveUser(OSystem::kUserLookupWaitMs, &why);
    if (!why) {
      if (failure != nullptr) *failure = why;
      return false;
    }
  }
  // Without an interactive user, whether none was asked for or none was found, the calling account
  // is used and HOME may override its home.
  out->interactive = out->account != nullptr;
  bool calling = !out->interactive;
  if (calling) {
    out->account = OUserAccount::current();
    // A default account keeps the code going when the current one cannot be read; an absolute HOME
    // then gives it a home, else the check below fails.
    if (!out->account) out->account = std::make_unique<OUserAccount>();
    out->account->home = envOr("HOME", out->account->home);
  }
  const std::string& home = out->account->home;
  // An empty or relative home gives no folders at all, rather than paths relative to the working
  // folder.
  if (home.empty() || home[0] != '/') return false;
  // The XDG overrides apply only to the calling account, since the environment describes this
  // process and not the other user.
  out->configHome = calling ? envOr("XDG_CONFIG_HOME", home + "/.config") : home + "/.config";
  out->dataHome = calling ? envOr("XDG_DATA_HOME", home + "/.local/share") : home + "/.local/share";
  return true;
}

// The system's temporary folder, ending with '/'.
std::string tempPath() {
  // TMPDIR must be absolute (see envOr), and the fallback is never empty, so back() below is
  // valid.
  std::string path = envOr("TMPDIR", "/tmp");
  if (path.back() != '/') path.push_back('/');
  return path;
}

std::string desktopOf(const AccountFolders& folders) { return folders.account->userDirectory("DESKTOP", "Desktop"); }

// Removes one entry below an open folder without following links.
bool removeEntry(int dirfd, const char* name) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Links and other non-folders are unlinked themselves, never what they point to.
  if (!S_ISDIR(st.st_mode)) return OFileSystem::current().unlinkAt(dirfd, name, 0) == 0;
  // The folder is opened relative to its parent's descriptor with O_NOFOLLOW. A link swapped in
  // for it therefore fails the open instead of being entered.
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool ok = true;
  while (struct dirent* entry = readdir(dir)) {
    std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    // removeEntry runs before the && so a failing child does not stop the removal of its siblings;
    // ok stays false once any child fails.
    ok = removeEntry(fd, child.c_str()) && ok;
  }
  closedir(dir);
  // The folder itself is still tried after a child failed; that rmdir then fails on the leftover
  // entry and the result is false.
  return OFileSystem::current().unlinkAt(dirfd, name, AT_REMOVEDIR) == 0 && ok;
}

// Opens the folder holding the last step of an absolute path and gives that
// step. Each folder is opened without following a link, so no link anywhere
// in the path can redirect it; an empty, "." or ".." step fails (-1).
int openParentFolder(const std::string& path, std::string* last) {
  if (path.empty() || path[0] != '/') return -1;
  // O_PATH descriptors are enough for the later *at calls. Example: "/a/b/c" opens "/", then "a",
  // then "b", and returns b's descriptor with *last set to "c".
  int dirfd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t start = 1;
  while (dirfd >= 0) {
    size_t end = path.find('/', start);
    std::string step = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A trailing '/' makes the last step empty, so "/a/b/" fails here, as do "/" and "/a//b".
    if (step.empty() || step == "." || step == "..") break;
    if (end == std::string::npos) {
      *last = step;
      return dirfd;
    }
    int next = openat(dirfd, step.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Each parent descriptor is closed once its child is open; a failed openat leaves -1, which
    // ends the loop.
    close(dirfd);
    dirfd = next;
    start = end + 1;
  }
  if (dirfd >= 0) close(dirfd);
  return -1;
}

// Copies a regular file to a new target for a move across file systems.
int copyForMove(const std::string& from, const std::string& to) {
  OFileSystem& fs = OFileSystem::current();
  // With O_NOFOLLOW, a link as the source fails to open rather than copying what it points to.
  int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A folder reports EXDEV, the error a cross-device rename gives.
    int err = S_ISDIR(st.st_mode) ? EXDEV : errno;
    close(in);
    return err;
  }
  // O_EXCL leaves an existing target untouched; the source's permission bits are carried over,
  // masked to 07777.
  int out = fs.openAt(AT_FDCWD, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    close(in);
    return err;
  }
  int err = 0;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; 0 means the end of the file and ends the copy.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && err == 0;) {
      ssize_t w = fs.write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write of 0 bytes would make no progress and loop forever, so it counts as EIO.
      if (w <= 0)
        err = w < 0 ? errno : EIO;
      else
        done += w;
    }
    if (err != 0) break;
  }
  // A failed sync or close of the target counts as a failed copy, just like a failed write.
  if (err == 0 && fs.sync(out, false) != 0) err = errno;
  if (close(out) != 0 && err == 0) err = errno;
  close(in);
  // On any failure the partial target is removed, so a later O_EXCL attempt is not blocked by it.
  if (err != 0) fs.unlinkAt(AT_FDCWD, to.c_str(), 0);
  return err;
}

// A file only its owner may read, now also named in a folder others may enter, gets the mode a file made there gets.
void shareIfPrivate(const std::string& target) {
  size_t slash = target.rfind('/');
  // A target with no slash, or one directly below the root, takes "/" as its folder.
  std::string folder = slash == std::string::npos || slash == 0 ? "/" : target.substr(0, slash);
  struct stat file, parent;
  // lstat checks the entry itself, so a link as the target is left alone, as are files owned by
  // another user.
  if (lstat(target.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != geteuid()) return;
  // Only owner-only files (no group or other bits) in a folder that has a group or other search
  // bit (011) are changed. Everything else keeps its mode.
  if ((file.st_mode & 077) != 0 || stat(folder.c_str(), &parent) != 0 || (parent.st_mode & 011) == 0) return;
  chmod(target.c_str(), OPrivateFile::sharedMode(file.st_mode & 07777));
}

}  // namespace

bool OFileManager::createFolders(const OString* path) { return makeFolders(path).ok(); }

OStatus OFileManager::makeFolders(const OString* path) {
  // A length below 2 refuses "" and "/"; the first-unit check refuses relative paths.
  if (path == nullptr || path->length() < 2 || path->charAt(0) != u'/') {
    return OStatus::fromErrno(EINVAL, "mkdir " + (path != nullptr ? path->narrow() : std::string()));
  }
  std::string p = path->narrow();
  struct stat st;
  // Mostly the folder is there already (every file of a game asks for its own): one look instead of a
  // mkdir for each level of the path.
  if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OStatus::success();
  OFileSystem& fs = OFileSystem::current();
  // A level that is there already is fine; any other failure is the answer.
  auto level = [&fs](const std::string& folder) {
    // EEXIST is also the answer when a file stands in the way; the final stat below catches that
    // case.
    if (fs.mkdirAt(AT_FDCWD, folder.c_str(), 0755) == 0 || errno == EEXIST) return OStatus::success();
    return OStatus::fromErrno(errno, "mkdir " + folder);
  };
  // Each '/' after the first ends a prefix to create. Example: "/a/b/c" makes "/a" and "/a/b"
  // here, then "/a/b/c" below.
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    if (OStatus status = level(p.substr(0, i)); !status) return status;
  }
  // With a trailing '/', the loop has already made the last level: "/a/b/" creates "/a/b" at its
  // final '/'.
  if (p.back() != '/') {
    if (OStatus status = level(p); !status) return status;
  }
  if (stat(p.c_str(), &st) != 0) return OStatus::fromErrno(errno, "mkdir " + p);
  // Turns a file standing in the way, accepted above through EEXIST, into ENOTDIR.
  if (!S_ISDIR(st.st_mode)) return OStatus::fromErrno(ENOTDIR, "mkdir " + p);
  return OStatus::success();
}

bool OFileManager::doesFolderExist(const OString* path) {
  if (path == nullptr || path->isEmpty()) return false;
  struct stat st;
  // stat follows links, so a link to a folder counts as a folder.
  if (stat(path->narrow().c_str(), &st) != 0) {
    int err = errno;
    // A missing entry is the ordinary false. Other errors, such as permission or a loop of links,
    // are logged but also answer false.
    if (err != ENOENT && err != ENOTDIR) {
      OLOG_FAILURE(nullptr, "DoesFolderExist INVALID_FILE_ATTRIBUTES and GetLastError returned %I for %s",
                   OErrorCodes::fromErrno(err), path);
    }
    return false;
  }
  return S_ISDIR(st.st_mode);
}

bool OFileManager::doesFileExist(const OString* path) {
  if (path == nullptr || path->isEmpty()) return false;
  struct stat st;
  // lstat checks the entry itself, so a dangling link still counts as present.
  return lstat(path->narrow().c_str(), &st) == 0;
}

bool OFileManager::isNotFound(const OString* path, bool folder) {
  if (path == nullptr || path->isEmpty()) return true;
  struct stat st;
  if (stat(path->narrow().c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return true;
    OLOG_FAILURE(nullptr, "Unable to tell whether %s exists: error %I", path, OErrorCodes::fromErrno(err));
    return false;
  }
  // A present entry of the other kind counts as not found. Example: a regular file with folder
  // true gives 0 != true, which is true.
  return S_ISDIR(st.st_mode) != folder;
}

std::unique_ptr<OString> OFileManager::getFileCreationTimeText(const OString* path) {
  if (path == nullptr || path->isEmpty()) return nullptr;
  struct statx st;
  if (statx(AT_FDCWD, path->narrow().c_str(), 0, STATX_BTIME | STATX_MTIME, &st) != 0) return nullptr;
  // stx_mask shows whether the file system filled in the birth time; without it, the last
  // modification time is used.
  time_t when = (st.stx_mask & STATX_BTIME) ? st.stx_btime.tv_sec : st.stx_mtime.tv_sec;
  struct tm utc;
  if (gmtime_r(&when, &utc) == nullptr) return nullptr;
  // tm_mon counts from 0 and tm_year from 1900, hence the corrections; for example, a tm_mon of 2
  // prints as month 3.
  return OString::format("%D/%D/%D %D:%D:%D", utc.tm_mon + 1, utc.tm_mday, utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                         utc.tm_sec);
}

std::unique_ptr<OString> OFileManager::getFolder(int kind, bool forInteractiveUser, OStatus* failure) {
  switch (kind) {
    case FOLDER_PROGRAM_FILES:
      return text(OPlatformPaths::root() + "/opt");
    case FOLDER_EXECUTABLE: {
      auto exe = getExecutablePath();
      if (!exe) return nullptr;
      OString slash(u"/");
      // Keeps the trailing '/': "/opt/x/bin/app" gives "/opt/x/bin/".
      return exe->substring(0, exe->lastIndexOfAny(&slash) + 1);
    }
    case FOLDER_COMMON_APPDATA:
    case FOLDER_COMMON_APPDATA_2:
      return text(OPlatformPaths::commonAppData());
    case FOLDER_CURRENT: {
      char* cwd = getcwd(nullptr, 0);
      if (cwd == nullptr) return nullptr;
      auto result = text(cwd);
      free(cwd);
      return result;
    }
    case FOLDER_TEMP:
      // The system temporary folder needs no account, so it is returned at once; the interactive
      // user's needs the look-up below.
      if (!forInteractiveUser) return text(tempPath());
      break;
    case FOLDER_PROGRAMS:
    case FOLDER_DESKTOP:
    case FOLDER_QUICK_LAUNCH:
    case FOLDER_APPDATA:
    case FOLDER_LOCAL_APPDATA:
    case FOLDER_START_MENU:
      break;
    default:
      return nullptr;
  }
  AccountFolders folders;
  // The Start menu is always the calling account's.
  OStatus lookUp;
  // False also covers a missing or relative home. In that case lookUp is still a success, and
  // nothing is reported or logged.
  if (!foldersOf(forInteractiveUser && kind != FOLDER_START_MENU, &folders, &lookUp)) {
    if (!lookUp && failure != nullptr) *failure = lookUp;
    if (!lookUp && failure == nullptr) {
      OLOG_FAILURE_AT(nullptr, "OFileManager::getFolder", "Unable to find the interactive user's folder %d: %s", kind,
                      lookUp.message().c_str());
    }
    return nullptr;
  }
  switch (kind) {
    case FOLDER_PROGRAMS:
    case FOLDER_START_MENU:
      return text(folders.dataHome + "/applications");
    case FOLDER_DESKTOP:
      return text(desktopOf(folders));
    case FOLDER_QUICK_LAUNCH:
      return text(folders.configHome + "/Microsoft/Internet Explorer/Quick Launch");
    case FOLDER_APPDATA:
      return text(folders.configHome);
    case FOLDER_LOCAL_APPDATA:
      return text(folders.dataHome);
    default:
      break;
  }
  // The interactive user's temporary folder; without such a user, the system's.
  return text(folders.interactive ? folders.dataHome + "/Temp" : tempPath());
}

std::unique_ptr<OString> OFileManager::getExecutablePath() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink does not terminate the text. A result that fills the whole buffer may have been cut
  // short, so it is refused.
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer)) return nullptr;
  return text(std::string(buffer, static_cast<size_t>(n)));
}

std::unique_ptr<OString> OFileManager::expandFolderVariables(const OString* source) {
  if (source == nullptr) return nullptr;
  auto result = OString::clone(source);
  OString desktopVariable(kDesktopVariable);
  // The account is looked up only when %DESKTOP% occurs. If its folders cannot be found, the
  // variable stays as written.
  if (result->indexOf(&desktopVariable) >= 0) {
    AccountFolders folders;
    if (foldersOf(false, &folders)) {
      OString desktop(std::string_view(desktopOf(folders)));
      result->replaceAll(&desktopVariable, &desktop);
    }
  }
  OString tempVariable(kTempVariable);
  std::string tempText = tempPath();
  OString temp{std::string_view(tempText)};
  // %TEMP% becomes the system temporary folder with its trailing '/'. Example: with TMPDIR unset,
  // "%TEMP%x" gives "/tmp/x".
  result->replaceAll(&tempVariable, &temp);
  return result;
}

std::unique_ptr<OString> OFileManager::getParentFolder(const OString* path) {
  if (path == nullptr) return nullptr;
  int slash = path->indexOfChar(u'/');
  // Walks forward to the last '/'; slash stays -1 when there is none.
  for (int next = slash; next >= 0; next = path->indexOfChar(u'/', next + 1)) slash = next;
  // A '/' only at the start, as in "/file", has no parent here, so the answer is null.
  if (slash == 0) return nullptr;
  // Without any '/', the whole text is taken as the folder and expanded.
  if (slash < 0) return expandFolderVariables(path);
  auto parent = path->substring(0, slash);
  return expandFolderVariables(parent.get());
}

std::unique_ptr<OString> OFileManager::getFileName(const OString* path) {
  if (path == nullptr) return nullptr;
  OString separators(u"\\/");
  int last = path->lastIndexOfAny(&separators);
  // No separator (-1), or one only at the start (0), returns the whole path, so "/file" keeps its
  // '/'.
  if (last <= 0) return OString::clone(path);
  // A path ending in a separator, such as "a/b/", has no name and gives null.
  if (static_cast<uint32_t>(last) + 1 == path->length()) return nullptr;
  return path->substring(last + 1, static_cast<int>(path->length()));
}

bool OFileManager::deleteFile(const OString* path) {
  if (path == nullptr || path->isEmpty()) return false;
  return OFileSystem::current().unlinkAt(AT_FDCWD, path->narrow().c_str(), 0) == 0;
}

bool OFileManager::setMode(const OString* path, uint32_t mode) {
  if (path == nullptr || path->isEmpty()) return false;
  // O_NONBLOCK keeps a FIFO or device from blocking the open. Calling fchmod on the open
  // descriptor means a link swapped in afterwards cannot redirect the change.
  int fd = open(path->narrow().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0;
  close(fd);
  return ok;
}

bool OFileManager::deleteFileOrLinkOnly(const OString* path) {
  if (path == nullptr) return false;
  std::string step;
  int dirfd = openParentFolder(path->narrow(), &step);
  if (dirfd < 0) return false;
  struct stat st;
  // AT_SYMLINK_NOFOLLOW checks the entry itself, so a link is deleted and not its target. Folders,
  // FIFOs and devices fail the kind test.
  bool ok = fstatat(dirfd, step.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) &&
            OFileSystem::current().unlinkAt(dirfd, step.c_str(), 0) == 0;
  close(dirfd);
  return ok;
}

bool OFileManager::deleteFolder(const OString* path) {
  if (path == nullptr) return false;
  std::string p = path->narrow();
  // "T/x/" names T/x; any other empty step is refused below.
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  // For "/" the step is empty and openParentFolder refuses it, so the root is never removed.
  std::string step;
  int dirfd = openParentFolder(p, &step);
  if (dirfd < 0) return false;
  bool ok = removeEntry(dirfd, step.c_str());
  close(dirfd);
  return ok;
}

bool OFileManager::matchesPattern(const OString& name, const OString& pattern) {
  // The rules of the Windows directory search: names compare without regard
  // to case, and the pattern is read the way it reads it: '*' before a '.'
  // stops short of the name's last '.', '?' matches nothing at a '.' or the
  // end, and a '.' before '*' or '?' also matches the end (so "*.*" and
  // "name.*" match names without a dot).
  enum Kind : uint8_t { kChar, kStar, kStarBeforeDot, kOne, kDotOrEnd };
  struct Token {
    Kind kind;
    char16_t c;
  };
  // Only ASCII letters are folded; every other unit must match exactly.
  auto fold = [](char16_t u) { return (u >= u'A' && u <= u'Z') ? static_cast<char16_t>(u + 32) : u; };
  std::vector<Token> tokens;
  for (uint32_t i = 0; i < pattern.length(); ++i) {
    char16_t c = pattern.charAt(i);
    char16_t next = i + 1 < pattern.length() ? pattern.charAt(i + 1) : 0;
    if (c == u'*') {
      // The unit that follows decides the kind: the '*' in "*.txt" becomes kStarBeforeDot, while
      // the '*' in "a*" stays kStar.
      tokens.push_back({next == u'.' ? kStarBeforeDot : kStar, 0});
    } else if (c == u'?') {
      tokens.push_back({kOne, 0});
    } else if (c == u'.' && (next == u'*' || next == u'?')) {
      tokens.push_back({kDotOrEnd, 0});
    } else {
      tokens.push_back({kChar, fold(c)});
    }
  }
  const uint32_t n = name.length();
  // lastDot stays n when the name has no dot, so kStarBeforeDot may then take any unit.
  uint32_t lastDot = n;
  for (uint32_t i = 0; i < n; ++i) {
    if (name.charAt(i) == u'.') lastDot = i;
  }
  // after[i]: the tokens after the current one match name[i..]; here[i]: the current one onwards do.
  std::vector<uint8_t> after(n + 1, 0), here(n + 1, 0);
  after[n] = 1;
  // Works from the last token back. after starts as "nothing left to match" (only the empty suffix
  // matches), and each pass builds here from after and swaps them. Example: "a*" on "ab": kStar
  // gives [1,1,1], then kChar 'a' sets position 0, so it matches.
  for (size_t t = tokens.size(); t-- > 0;) {
    const Token& token = tokens[t];
    // i runs downward so that here[i+1] is ready when a star extends by one unit.
    for (uint32_t i = n + 1; i-- > 0;) {
      bool end = i == n;
      char16_t c = end ? 0 : name.charAt(i);
      bool match = false;
      switch (token.kind) {
        case kStar: match = after[i] || (!end && here[i + 1]); break;
        // A star before a dot may take units only before the name's last dot, or anywhere when the
        // name has none.
        case kStarBeforeDot: match = after[i] || (!end && (lastDot == n || i < lastDot) && here[i + 1]); break;
        // '?' at a '.' or at the end matches nothing and lets the rest try from there; elsewhere
        // it takes exactly one unit.
        case kOne: match = (end || c == u'.') ? after[i] : after[i + 1]; break;
        case kDotOrEnd: match = end ? after[i] : (c == u'.' && after[i + 1]); break;
        case kChar: match = !end && fold(c) == token.c && after[i + 1]; break;
      }
      here[i] = match ? 1 : 0;
    }
    after.swap(here);
  }
  return after[0] != 0;
}

std::unique_ptr<OStringArray> OFileManager::listFiles(const OString* folder, const OString* pattern) {
  if (folder == nullptr || !doesFolderExist(folder)) return nullptr;
  auto names = std::make_unique<OStringArray>();
  DIR* dir = opendir(folder->narrow().c_str());
  // A folder that exists but cannot be opened gives an empty list, not null.
  if (dir == nullptr) return names;
  // The limit counts matches kept, not entries read, so a long folder with few matches is still
  // read to the end.
  while (names->size() < 1000) {
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    OString name(entry->d_name);
    if (pattern == nullptr || matchesPattern(name, *pattern)) names->push_back(std::make_unique<OString>(name));
  }
  closedir(dir);
  return names;
}

bool OFileManager::moveFile(const OString* from, const OString* to) {
  OStatus status = move(from, to);
  if (status.ok()) return true;
  if (from != nullptr && to != nullptr) {
    // EEXIST is reported with the platform's already-exists code; any other error uses
    // status.code.
    uint32_t code = status.err == EEXIST ? OErrorCodes::ERROR_ALREADY_EXISTS : status.code;
    OLOG_FAILURE(nullptr, "Unable to move file [%s] to [%s] error code %d", from, to, code);
  }
  return false;
}

OStatus OFileManager::move(const OString* from, const OString* to) {
  if (from == nullptr || to == nullptr || from->isEmpty() || to->isEmpty()) return OStatus::fromErrno(EINVAL, "rename");
  std::string source = from->narrow(), target = to->narrow();
  OFileSystem& fs = OFileSystem::current();
  int err = 0;
  // RENAME_NOREPLACE makes an existing target fail with EEXIST instead of replacing it.
  if (fs.renameAt(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    err = errno;
    if (err == EINVAL) {
      // A file system without the no-replace flag: a hard link refuses an existing target too.
      err = link(source.c_str(), target.c_str()) == 0 ? 0 : errno;
      // The source name is removed only after the link has succeeded.
      if (err == 0) fs.unlinkAt(AT_FDCWD, source.c_str(), 0);
    } else if (err == EXDEV) {
      err = copyForMove(source, target);
      // The source is removed only after a complete copy. If removing it fails, the move fails
      // even though the copy remains.
      if (err == 0 && fs.unlinkAt(AT_FDCWD, source.c_str(), 0) != 0) err = errno;
    }
  }
  return err == 0 ? OStatus::success() : OStatus::fromErrno(err, "rename " + source + " to " + target);
}

bool OFileManager::createEmptyFile(const OString* path, uint64_t size) {
  OStatus status = allocateFile(path, size);
  // Invalid input returns false without a log line; only real open or allocation failures are
  // logged.
  if (status.ok() || path == nullptr || path->isEmpty() || size == 0) return status.ok();
  // The context prefix shows which step failed: "open " comes from the open and the range check,
  // "fallocate " from the allocation.
  if (status.context.rfind("open ", 0) == 0) {
    OLOG_FAILURE(nullptr, "CreateFile failed with error code: %d", status.code);
  } else {
    OLOG_FAILURE(nullptr, "Unable to allocate %l bytes for %s error code: %d", size, path, status.code);
  }
  return false;
}

OStatus OFileManager::allocateFile(const OString* path, uint64_t size) {
  // size must be at least 1 and fit in off_t.
  if (path == nullptr || path->isEmpty() || size == 0 || size > static_cast<uint64_t>(INT64_MAX)) {
    return OStatus::fromErrno(EINVAL, "open " + (path != nullptr ? path->narrow() : std::string()));
  }
  std::string file = path->narrow();
  OFileSystem& fs = OFileSystem::current();
  // O_EXCL means an existing file is never reused; O_NOFOLLOW means a link at the path fails the
  // open.
  int fd = fs.openAt(AT_FDCWD, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return OStatus::fromErrno(errno, "open " + file);
  // Allocated, not sparse: a full disk shows here rather than in the middle of a download.
  int err = fs.fallocate(fd, 0, static_cast<off_t>(size));
  // A close error also fails the call, and the file is then removed.
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0) return OStatus::success();
  fs.unlinkAt(AT_FDCWD, file.c_str(), 0);
  return OStatus::fromErrno(err, "fallocate " + file);
}

std::unique_ptr<OString> OFileManager::removeInvalidFileNameCharacters(const OString* name) {
  if (name == nullptr) return nullptr;
  auto result = std::make_unique<OString>();
  for (uint32_t i = 0; i < name->length(); ++i) {
    char16_t c = name->charAt(i);
    bool invalid = false;
    // The loop also visits the array's terminating 0; the bad != 0 test keeps a 0 unit in the name
    // from being dropped because of it.
    for (char16_t bad : kInvalidNameCharacters) invalid = invalid || (bad != 0 && bad == c);
    if (!invalid) result->appendChar(c);
  }
  return result;
}

bool OFileManager::isInsideFolder(const OString* folder, const std::string& path) {
  if (folder == nullptr || folder->isEmpty() || path.empty()) return false;
  char base[PATH_MAX], target[PATH_MAX];
  // realpath fails for a path that does not exist, so both the folder and the path must be there.
  if (realpath(folder->narrow().c_str(), base) == nullptr || realpath(path.c_str(), target) == nullptr) return false;
  std::string prefix(base);
  // The trailing '/' keeps "/data/ab" from counting as inside "/data/a"; the folder itself is not
  // inside itself.
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  return std::string(target).rfind(prefix, 0) == 0;
}

OStatus OFileManager::linkFile(const OString* from, const OString* to) {
  if (from == nullptr || to == nullptr || from->isEmpty() || to->isEmpty()) return OStatus::fromErrno(EINVAL, "link");
  std::string source = from->narrow(), target = to->narrow();
  int err = OFileSystem::current().linkAt(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), 0) == 0 ? 0 : errno;
  // Another file system, or one without hard links: the bytes are copied.
  if (err == EXDEV || err == EPERM || err == EMLINK || err == ENOTSUP) err = copyForMove(source, target);
  if (err == 0) {
    // After a link, this affects the source as well, since both names are the same file.
    shareIfPrivate(target);
    return OStatus::success();
  }
  uint32_t code = err == EEXIST ? OErrorCodes::ERROR_ALREADY_EXISTS : OErrorCodes::fromErrno(err);
  OLOG_FAILURE(nullptr, "Unable to link file [%s] to [%s] error code %d", from, to, code);
  return OStatus::fromErrno(err, "link " + source + " to " + target);
}
