// OZip: writes a zip archive of deflated files, each stored under its bare
// file name. The archive is complete only once it is closed (or the object
// destroyed); only close() tells whether every write reached the file.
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
  // Writes the archive's directory and closes the file. False when that or any
  // earlier write to the archive failed (a full disk): the file is then broken.
  bool close();

 private:
  explicit OZip(void* handle) : handle_(handle) {}
  void* handle_;  // minizip's zipFile; null once closed
  bool writeFailed_ = false;
};

#endif  // TOV_FORMATLIB_OZIP_H
