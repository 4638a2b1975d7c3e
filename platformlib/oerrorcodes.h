// Windows error codes stand for errno values in the system's texts.
#ifndef TOV_PLATFORMLIB_OERRORCODES_H
#define TOV_PLATFORMLIB_OERRORCODES_H

#include <cstdint>

class OErrorCodes {
 public:
  static constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
  static constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
  static constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
  static constexpr uint32_t ERROR_ACCESS_DENIED = 5;
  static constexpr uint32_t ERROR_INVALID_HANDLE = 6;
  static constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
  static constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
  static constexpr uint32_t ERROR_FILE_EXISTS = 80;
  static constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
  static constexpr uint32_t ERROR_DISK_FULL = 112;
  static constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
  static constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
  static constexpr uint32_t ERROR_FILE_TOO_LARGE = 223;
  static constexpr uint32_t ERROR_TIMEOUT = 1460;

  // The Windows code for an errno value; unknown values map to 31 (ERROR_GEN_FAILURE).
  static uint32_t fromErrno(int err);
};

#endif  // TOV_PLATFORMLIB_OERRORCODES_H
