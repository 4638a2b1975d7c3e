/*
 * Maps errno values to the Windows codes that the system's texts carry, and several errno values
 * share one code.
 */
#include "platformlib/oerrorcodes.h"

#include <cerrno>

uint32_t OErrorCodes::fromErrno(int err) {
  switch (err) {
    // 0 means no failure and stays 0.
    case 0: return 0;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
    case ETXTBSY:
    case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL:
    case ENAMETOOLONG: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case E2BIG: return ERROR_FILENAME_EXCED_RANGE;
    // Every errno not named above, EIO for one, gives 31.
    default: return 31;
  }
}
