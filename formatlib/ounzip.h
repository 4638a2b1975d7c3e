// OUnZip: reads zip archives. Entries are extracted one by one into a folder;
// no entry may leave that folder, and an entry counts only when its bytes were
// all read, checked against the stored CRC and written.
#ifndef TOV_FORMATLIB_OUNZIP_H
#define TOV_FORMATLIB_OUNZIP_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "corelib/ostring.h"

class OInputStream;
class OFileInputStream;
class OFileOutputStream;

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
  // The same, asking stopped (when given) before every block read: a file of
  // gigabytes must not hold up a stop. False when it answered true (*crc
  // untouched) or when there is no stream.
  static bool computeCrc32(OInputStream* stream, const StopTest& stopped, uint32_t* crc);

 private:
  struct EntryData {
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint64_t start = 0;  // offset of the entry's data in the archive
  };
  struct CopyBuffers {
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
  };
  OUnZip(void* handle, uint32_t entryCount, std::unique_ptr<OFileInputStream> file);
  bool extractEntry(const OString* destinationFolder, OString* errors, CopyBuffers* buffers,
                    const StopTest& stopped);
  int locateData(EntryData* data);
  std::unique_ptr<OString> copyData(const EntryData& data, OFileOutputStream* out, CopyBuffers* buffers,
                                    const OString* path, const StopTest& stopped);

  void* handle_;  // minizip's unzFile
  uint32_t entryCount_;
  std::unique_ptr<OFileInputStream> file_;  // the same archive, for the entries' records and data
};

#endif  // TOV_FORMATLIB_OUNZIP_H
