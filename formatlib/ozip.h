// OZip: writes a zip archive of deflated files, each stored under its bare
// file name. The archive is complete only once the object is destroyed.
#ifndef TOV_FORMATLIB_OZIP_H
#define TOV_FORMATLIB_OZIP_H

#include <memory>

#include "corelib/ostring.h"

class OZip {
 public:
  // Replaces an existing file at path; null when the archive cannot be created.
  static std::unique_ptr<OZip> create(const OString* path);
  ~OZip();
  OZip(const OZip&) = delete;
  OZip& operator=(const OZip&) = delete;

  // False when the file is missing, unreadable, or the archive cannot be written.
  bool addFile(const OString* filePath);

 private:
  explicit OZip(void* handle) : handle_(handle) {}
  void* handle_;  // minizip's zipFile
};

#endif  // TOV_FORMATLIB_OZIP_H
