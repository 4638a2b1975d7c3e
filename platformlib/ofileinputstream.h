// OFileInputStream: reads a regular file.
#ifndef TOV_PLATFORMLIB_OFILEINPUTSTREAM_H
#define TOV_PLATFORMLIB_OFILEINPUTSTREAM_H

#include <memory>

#include "corelib/oinputstream.h"
#include "platformlib/ostatus.h"

class OFileInputStream : public OInputStream {
 public:
  // Null (and a log line with the error code) when the path is not a regular
  // file that can be opened for reading; a named pipe or device fails at once
  // instead of waiting for a writer. With why given, *why says what failed
  // instead of the log line.
  static std::unique_ptr<OFileInputStream> open(const OString* path, OStatus* why = nullptr);
  ~OFileInputStream() override;

  int readByte() override;
  int16_t readShort() override;
  int32_t readInt() override;
  int64_t readLong() override;
  int read(uint8_t* buffer, int length) override;
  uint64_t available() override;
  uint64_t size() override;
  void skip(uint64_t count) override;
  // Reads up to length bytes at offset without moving the stream's position;
  // fewer only at the end of the file, -1 on an error.
  int readAt(uint8_t* buffer, int length, uint64_t offset);
  // Reads in blocks and steps back to just after the 0 byte.
  std::unique_ptr<OString> readLine() override;
  int descriptor() const { return fd_; }

 private:
  explicit OFileInputStream(int fd) : fd_(fd) {}
  int readFully(void* buffer, int length);
  int fd_;
  uint64_t position_ = 0;
};

#endif  // TOV_PLATFORMLIB_OFILEINPUTSTREAM_H
