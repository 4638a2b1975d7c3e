/*
 * Each fixed-width read copies sizeof(T) raw bytes into the value with memcpy, in the host's byte
 * order; a short read returns 0.
 */
#include "networklib/ohttpinputstream.h"

#include <cstring>

template <typename T>
T OHttpInputStream::readFixed() {
  uint8_t bytes[sizeof(T)];
  if (read(bytes, sizeof(T)) != static_cast<int>(sizeof(T))) return 0;
  T value;
  memcpy(&value, bytes, sizeof(T));
  return value;
}

int OHttpInputStream::readByte() { return readFixed<uint8_t>(); }
int16_t OHttpInputStream::readShort() { return readFixed<int16_t>(); }
int32_t OHttpInputStream::readInt() { return readFixed<int32_t>(); }
int64_t OHttpInputStream::readLong() { return readFixed<int64_t>(); }
