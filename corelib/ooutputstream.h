// OOutputStream: abstract byte sink with fixed-width writes and text writers.
#ifndef TOV_CORELIB_OOUTPUTSTREAM_H
#define TOV_CORELIB_OOUTPUTSTREAM_H

#include <cstdint>

#include "ostring.h"

class OOutputStream {
 public:
  virtual ~OOutputStream() = default;
  virtual void writeByte(int value) = 0;
  virtual void writeShort(int value) = 0;
  virtual void writeInt(int value) = 0;
  virtual void writeLong(int64_t value) = 0;
  // Returns the number of bytes written; fewer than length means failure.
  virtual int write(const uint8_t* buffer, int length) = 0;
  virtual uint64_t position() = 0;
  // Narrowed text byte by byte through writeByte, up to the first 0 byte.
  virtual void writeText(const OString* text, bool write);
  // Narrowed text in one write; the length argument is ignored (callers pass -1).
  // Returns true when every byte was written.
  virtual bool writeNarrow(const OString* text, int length = -1);
  // Every unit zero-extended through writeInt.
  virtual void writeWide(const OString* text, int length = -1);
};

#endif  // TOV_CORELIB_OOUTPUTSTREAM_H
