// OFileOutputStream: writes a file; every write is checked by its byte count.
#ifndef TOV_PLATFORMLIB_OFILEOUTPUTSTREAM_H
#define TOV_PLATFORMLIB_OFILEOUTPUTSTREAM_H

#include <memory>

#include "corelib/ooutputstream.h"
#include "platformlib/ostatus.h"

class OFileOutputStream : public OOutputStream {
 public:
  // Creates or truncates.
  static std::unique_ptr<OFileOutputStream> create(const OString* path, bool writeThrough, OStatus* why = nullptr);
  // Appends (O_APPEND, so two processes never overwrite each other); creates when missing.
  static std::unique_ptr<OFileOutputStream> openForAppend(const OString* path, bool writeThrough);
  // The same for a file only this account may read (a log): created 0600, an older one brought to 0600.
  static std::unique_ptr<OFileOutputStream> openPrivateForAppend(const OString* path, bool writeThrough);
  // Opens at offset 0 keeping the contents; creates when missing. On a failure *why (when given) says why.
  static std::unique_ptr<OFileOutputStream> open(const OString* path, OStatus* why = nullptr);
  // Makes a file that must not exist yet (O_EXCL, no symlink followed) and allocates size bytes for it
  // (not sparse: a full disk shows here), open at offset 0. A file that cannot be allocated is removed.
  // On a failure *why says why: EEXIST when the file is there already, ENOENT when its folder is missing.
  static std::unique_ptr<OFileOutputStream> createAtSize(const OString* path, uint64_t size, OStatus* why);
  ~OFileOutputStream() override;

  void writeByte(int value) override;
  void writeShort(int value) override;
  void writeInt(int value) override;
  void writeLong(int64_t value) override;
  int write(const uint8_t* buffer, int length) override;
  uint64_t position() override { return written_; }
  bool seekTo(uint64_t offset);
  // Flushes written data to the disk.
  bool sync();
  // From now on the disk is set writing every block bytes written, and what is
  // left at the close, without waiting for it: a file that must be synced
  // later (a download, an install) then finds its bytes mostly on the disk
  // already, instead of all of them waiting for the one flush at its end.
  void writeBehind(uint64_t block);
  // Cuts the file (or extends it with zeros) to size bytes.
  bool truncate(uint64_t size);
  // The file's size now, what other processes appended included; false when it cannot be read.
  bool sizeOnDisk(uint64_t* size) const;
  // An exclusive lock on the file (flock) between processes that append to
  // it, waited for at most waitMs; false when it was not taken.
  bool lockExclusive(int64_t waitMs);
  void unlock();
  int descriptor() const { return fd_; }
  // The errno of the last write, seek, truncate or sync that failed; 0 when none has.
  int lastError() const { return lastError_; }

 private:
  OFileOutputStream(int fd, uint64_t written) : fd_(fd), written_(written) {}
  static std::unique_ptr<OFileOutputStream> openWith(const OString* path, int flags, bool append,
                                                     bool privateFile = false, OStatus* why = nullptr);
  // Starts the writeback of what was written since the last one.
  void startWriteback();

  int fd_;
  uint64_t written_;
  int lastError_ = 0;
  uint64_t behindBlock_ = 0;  // 0: no write-behind
  uint64_t behindFrom_ = 0;   // the first byte not yet handed to the disk
};

#endif  // TOV_PLATFORMLIB_OFILEOUTPUTSTREAM_H
