// OInputStream: abstract byte source with fixed-width reads.
#ifndef TOV_CORELIB_OINPUTSTREAM_H
#define TOV_CORELIB_OINPUTSTREAM_H

#include <cstdint>
#include <memory>

#include "ostring.h"

class OInputStream {
 public:
  virtual ~OInputStream() = default;
  // Fixed-width reads in machine order; bytes missing at the end read as 0.
  virtual int readByte() = 0;
  virtual int16_t readShort() = 0;
  virtual int32_t readInt() = 0;
  virtual int64_t readLong() = 0;
  // Up to length bytes; 0 means nothing more can be read now.
  virtual int read(uint8_t* buffer, int length) = 0;
  virtual uint64_t available() = 0;
  virtual uint64_t size() = 0;
  virtual void skip(uint64_t count);

  // Bytes up to a 0 byte or the end of the data, one unit per byte; null when
  // nothing is available. A read that returns nothing ends the line. This
  // reads a byte at a time; a stream that can step back reads in blocks.
  virtual std::unique_ptr<OString> readLine();
};

#endif  // TOV_CORELIB_OINPUTSTREAM_H
