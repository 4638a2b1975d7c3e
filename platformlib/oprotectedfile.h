// OProtectedFile: files that decide what is trusted (settings.json, trust
// anchors, signed programs) count only when no other account can change them.
#ifndef TOV_PLATFORMLIB_OPROTECTEDFILE_H
#define TOV_PLATFORMLIB_OPROTECTEDFILE_H

#include <cstddef>
#include <string>

class OProtectedFile {
 public:
  // Reads a regular file owned by root or this process's account and writable
  // by nobody else, opened without following a link. False, with a log line
  // naming caller when the file exists, otherwise; *openError (when given)
  // then holds the errno of an open or a read that failed, else 0, and an
  // open that failed for a passing cause (no descriptor, no memory) is left
  // to the caller to log.
  static bool read(const std::string& path, size_t maxSize, const char* caller, std::string* out,
                   int* openError = nullptr);
  // The open file is such a file and nobody else can put another in its
  // place: every folder above it is owned by those accounts and writable by
  // nobody else, or sticky (others may not move what they do not own).
  static bool isProtectedWithFolders(int fd, std::string* reason);
};

#endif  // TOV_PLATFORMLIB_OPROTECTEDFILE_H
