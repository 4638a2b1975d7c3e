// OUnZip: reads zip archives. Entries are extracted one by one into a folder;
// no entry may leave that folder, and an entry counts only when its bytes were
// all read, checked against the stored CRC and written.
#ifndef TOV_FORMATLIB_OUNZIP_H
#define TOV_FORMATLIB_OUNZIP_H

#include <cstdint>
#include <functional>
#include <memory>

#include "corelib/ostring.h"

class OInputStream;

class OUnZip {
 public:
  // Null when nothing exists at the path or it is not a zip archive.
  static std::unique_ptr<OUnZip> open(const OString* path);
  ~OUnZip();
  OUnZip(const OUnZip&) = delete;
  OUnZip& operator=(const OUnZip&) = delete;

  uint32_t getEntryCount() const { return entryCount_; }

  // Extracts every entry into destinationFolder, stopping at the first that
  // fails. The failure is appended to errors as one line ending in CR LF;
  // entriesDone grows by one per finished entry. stopped, when given, is asked
  // before every block written: when it answers true the extraction ends
  // failed, without the unfinished entry's file.
  using StopTest = std::function<bool()>;
  static bool extractAll(const OString* destinationFolder, const OString* archivePath, OString* errors,
                         uint64_t* entriesDone, const StopTest& stopped = nullptr);

  // Standard CRC-32 (zip, zlib) of everything the stream delivers; 0 for null.
  static uint32_t computeCrc32(OInputStream* stream);

 private:
  OUnZip(void* handle, uint32_t entryCount) : handle_(handle), entryCount_(entryCount) {}
  bool extractEntry(const OString* destinationFolder, OString* errors, uint8_t* buffer, uint32_t bufferSize,
                    const StopTest& stopped);

  void* handle_;  // minizip's unzFile
  uint32_t entryCount_;
};

#endif  // TOV_FORMATLIB_OUNZIP_H
