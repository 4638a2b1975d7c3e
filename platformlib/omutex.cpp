#include "platformlib/omutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "corelib/ologger.h"
#include "platformlib/oerrorcodes.h"
#include "platformlib/olockfile.h"
#include "platformlib/oplatformpaths.h"
#include "platformlib/oprivatefile.h"

namespace {

// Testers hold a lock for an instant; a wait past this is not a turn but a fault.
constexpr int kTurnWaitMs = 5000;

std::string locksFolder() { return OPlatformPaths::platformState() + "/locks"; }

// "Global\Name" becomes one safe file name under locks/.
std::string lockPath(const OString& name) {
  std::string file = name.narrow();
  for (char& c : file) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) c = '_';
  }
  if (file == "." || file == "..") file = "_" + file;
  return locksFolder() + "/" + file;
}

// The locks folder, 0700 and this account's; false when it cannot be made so.
bool preparePrivateFolder() {
  std::string folder = locksFolder();
  if (!OPlatformPaths::ensureFolder(folder.substr(0, folder.rfind('/')))) return false;
  OString path{std::string_view(folder)};
  return OPrivateFile::prepareFolder(&path);
}

}  // namespace

std::unique_ptr<OMutex> OMutex::create(const OString* name) {
  if (name == nullptr || name->isEmpty()) return nullptr;
  std::string path = lockPath(*name);
  int fd = preparePrivateFolder() ? OLockFile::open(path) : -1;
  int err = errno;
  if (fd >= 0) {
    // Shared: holders may overlap; the existence test's exclusive try fails while any holds it
    // (and, while nobody does, holds the file itself for an instant).
    if (OLockFile::lock(fd, LOCK_SH, kTurnWaitMs)) {
      OLOG_AT(nullptr, "OMutex::create", "Mutex [%s] Created", name);
      return std::unique_ptr<OMutex>(new OMutex(fd));
    }
    err = errno;
    ::close(fd);
  }
  OLOG_FAILURE_AT(nullptr, "OMutex::create", "Mutex Error [%d]", OErrorCodes::fromErrno(err));
  return nullptr;
}

bool OMutex::doesExist(const OString* name) {
  if (name == nullptr || name->isEmpty()) return false;
  uint32_t code = OErrorCodes::ERROR_FILE_NOT_FOUND;
  std::string path = lockPath(*name);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // A lock that is not this account's private file is held by nobody this system trusts.
  if (OLockFile::isPrivate(fd)) {
    // Testers take turns on the locks folder: two exclusive tries at once would each take the other's for a holder.
    int turn = ::open(locksFolder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (turn >= 0 && !OLockFile::lock(turn, LOCK_EX, kTurnWaitMs)) {
      // No answer in time: the caller takes it as a running instance and does not start a second.
      code = OErrorCodes::ERROR_TIMEOUT;
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      code = OErrorCodes::ERROR_ACCESS_DENIED;  // held: the answer other processes get for a live mutex
    }
    // The file's exclusive lock goes before the turn does.
    ::close(fd);
    fd = -1;
    if (turn >= 0) ::close(turn);
  }
  if (fd >= 0) ::close(fd);
  OLOG_AT(nullptr, "OMutex::doesExist", "DoesExist returned [%d] (note: some values mean the mutex exists)", code);
  return code == OErrorCodes::ERROR_ACCESS_DENIED || code == OErrorCodes::ERROR_TIMEOUT;
}

// The lock stays with the process until it ends, so a stopping service still
// reads as running to others until it is really gone.
void OMutex::release() { fd_ = -1; }

OMutex::~OMutex() {
  if (fd_ >= 0) ::close(fd_);
}
