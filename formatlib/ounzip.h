// OUnZip: reads zip archives, as unzip does: bytes in front of the archive (a
// self-extracting stub) are passed over, and a name is what unzip writes here:
// UTF-8 by its flag or its Unicode Path field, else CP437 from a DOS-family
// host and its bytes as they stand from any other. Entries are extracted one
// by one into a folder; no entry may leave that folder, and an entry counts
// only when its bytes were all read, checked against the stored CRC and
// written. What an archive holds is bounded by what it states: its sizes and
// entry count must fit the disk before anything is written, no entry grows
// past its stated size, and a failed extraction takes back what it created
// and the files it opened to replace; a file it could not open keeps its bytes.
#ifndef TOV_FORMATLIB_OUNZIP_H
#define TOV_FORMATLIB_OUNZIP_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corelib/ostring.h"
#include "platformlib/odescriptorwait.h"
#include "platformlib/ostatus.h"

class OInputStream;
class OFileOutputStream;

class OUnZip {
 public:
  // Null when nothing exists at the path or it is not a zip archive; *why
  // (when given) is a failure only when the file could not be opened.
  static std::unique_ptr<OUnZip> open(const OString* path, OStatus* why = nullptr);
  ~OUnZip();
  OUnZip(const OUnZip&) = delete;
  OUnZip& operator=(const OUnZip&) = delete;

  uint32_t getEntryCount() const { return entryCount_; }

  // Extracts every entry into destinationFolder, stopping at the first that
  // fails. Every name is checked and the stated sizes weighed against the
  // room on the folder's disk before the first byte is written; an archive
  // that does not fit fails with ODiskSpace::kStorageMessage. The failure is
  // appended to errors as one line ending in CR LF, and what the extraction
  // wrote is removed again; entriesDone grows by one per finished entry.
  // stopped, when given, is asked before every block written: when it answers
  // true the extraction ends failed. pause, when given, waits out a process
  // without a free descriptor at the archive's open and each entry's (see
  // ODescriptorWait); without it such an open fails the extraction.
  using StopTest = std::function<bool()>;
  static bool extractAll(const OString* destinationFolder, const OString* archivePath, OString* errors,
                         uint64_t* entriesDone, const StopTest& stopped = nullptr,
                         const ODescriptorWait::Pause& pause = nullptr);

  // Standard CRC-32 (zip, zlib) of everything the stream delivers; 0 for null.
  static uint32_t computeCrc32(OInputStream* stream);
  // The same, asking stopped (when given) before every block read: a file of
  // gigabytes must not hold up a stop. False when it answered true (*crc
  // untouched) or when there is no stream.
  static bool computeCrc32(OInputStream* stream, const StopTest& stopped, uint32_t* crc);

 private:
  struct EntryData {
    std::string name;  // as written to the disk: UTF-8
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint64_t local = 0;  // offset of the entry's local header in the archive
    uint32_t centralNames = 0;  // its name and extra field in the directory: about as long as in its header
    uint64_t start = 0;  // offset of the entry's data in the archive
  };
  struct CopyBuffers {
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
  };
  class Reader;
  class Written;
  OUnZip(std::unique_ptr<Reader> reader, void* handle, uint32_t entryCount);
  // Names and sizes of every entry against the folder's file system, before anything is written.
  bool weigh(const OString* destinationFolder, const OString* archivePath, OString* errors);
  bool extractEntry(const OString* destinationFolder, OString* errors, CopyBuffers* buffers,
                    const StopTest& stopped, const ODescriptorWait::Pause& pause, Written* written);
  int readEntry(EntryData* data);
  int locateData(EntryData* data);
  std::unique_ptr<OString> copyData(const EntryData& data, OFileOutputStream* out, CopyBuffers* buffers,
                                    const OString* path, const StopTest& stopped);

  std::unique_ptr<Reader> reader_;  // the archive's bytes, past any prefix; minizip reads through it
  void* handle_;                    // minizip's unzFile
  uint32_t entryCount_;
};

#endif  // TOV_FORMATLIB_OUNZIP_H
