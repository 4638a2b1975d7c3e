#include "platformlib/omutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "corelib/ologger.h"
#include "platformlib/oerrorcodes.h"
#include "platformlib/oplatformpaths.h"

namespace {

// "Global\Name" becomes one safe file name under locks/.
std::string lockPath(const OString& name) {
  std::string file = name.narrow();
  for (char& c : file) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) c = '_';
  }
  if (file == "." || file == "..") file = "_" + file;
  return OPlatformPaths::platformState() + "/locks/" + file;
}

}  // namespace

std::unique_ptr<OMutex> OMutex::create(const OString* name) {
  if (name == nullptr || name->isEmpty()) return nullptr;
  std::string path = lockPath(*name);
  OPlatformPaths::ensureFolder(path.substr(0, path.rfind('/')));
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  int err = errno;
  if (fd >= 0) {
    // Shared: holders may overlap; the existence test's exclusive try fails while any holds it.
    int rc;
    do {
      rc = flock(fd, LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      OLOG_AT(nullptr, "OMutex::create", "Mutex [%s] Created", name);
      return std::unique_ptr<OMutex>(new OMutex(fd));
    }
    err = errno;
    ::close(fd);
  }
  OLOG_AT(nullptr, "OMutex::create", "Mutex Error [%d]", OErrorCodes::fromErrno(err));
  return nullptr;
}

bool OMutex::doesExist(const OString* name) {
  if (name == nullptr || name->isEmpty()) return false;
  uint32_t code = OErrorCodes::ERROR_FILE_NOT_FOUND;
  std::string path = lockPath(*name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // Testers take turns on the locks folder (which anyone who can see a lock
    // may open): two exclusive tries at once would each take the other's for a holder.
    int turn = ::open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (turn >= 0 && flock(turn, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      code = OErrorCodes::ERROR_ACCESS_DENIED;  // held: the answer other processes get for a live mutex
    }
    ::close(fd);
    if (turn >= 0) ::close(turn);
  }
  OLOG_AT(nullptr, "OMutex::doesExist", "DoesExist returned [%d] (note: some values mean the mutex exists)", code);
  return code == OErrorCodes::ERROR_ACCESS_DENIED;
}

// The lock stays with the process until it ends, so a stopping service still
// reads as running to others until it is really gone.
void OMutex::release() { fd_ = -1; }

OMutex::~OMutex() {
  if (fd_ >= 0) ::close(fd_);
}
