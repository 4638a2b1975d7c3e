// OFileRead: positioned reads of an open file.
#ifndef TOV_PLATFORMLIB_OFILEREAD_H
#define TOV_PLATFORMLIB_OFILEREAD_H

#include <cstddef>
#include <cstdint>

class OFileRead {
 public:
  // Reads exactly length bytes at offset; false at the end of the file or on an error.
  static bool readFully(int fd, void* buffer, size_t length, uint64_t offset);
};

#endif  // TOV_PLATFORMLIB_OFILEREAD_H
