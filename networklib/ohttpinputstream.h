// OHttpInputStream: a response body read as an input stream. A fixed-width
// read is one read() of its size; the value counts only when all of it came.
#ifndef TOV_NETWORKLIB_OHTTPINPUTSTREAM_H
#define TOV_NETWORKLIB_OHTTPINPUTSTREAM_H

#include "corelib/oinputstream.h"

class OHttpInputStream : public OInputStream {
 public:
  int readByte() override;
  int16_t readShort() override;
  int32_t readInt() override;
  int64_t readLong() override;

 private:
  template <typename T>
  T readFixed();
};

#endif  // TOV_NETWORKLIB_OHTTPINPUTSTREAM_H
