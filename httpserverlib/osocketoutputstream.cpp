/*
 * Writes go straight to OSocket::sendAll, with no buffer of their own; writeByte, the value
 * writers and write all end there, waiting for room at most kIdleLimitMs at a time.
 */
#include "httpserverlib/osocketoutputstream.h"

#include <cstring>

OSocketOutputStream::OSocketOutputStream(std::shared_ptr<OSocket> socket) : socket_(std::move(socket)) {}

void OSocketOutputStream::writeByte(int value) {
  uint8_t byte = static_cast<uint8_t>(value);
  write(&byte, 1);
}

template <typename T>
void OSocketOutputStream::writeValue(T value) {
  if (bigEndian_ == 1) {
    // Big-endian values go out a byte at a time, one sendAll each; for example the int32
    // 0x01020304 is sent as 01, 02, 03, 04.
    for (size_t i = sizeof(T); i > 0; --i) writeByte(static_cast<int>((static_cast<uint64_t>(value) >> (8 * (i - 1))) & 0xFF));
    return;
  }
  uint8_t raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  write(raw, sizeof(T));
}

void OSocketOutputStream::writeShort(int value) { writeValue(static_cast<int16_t>(value)); }
void OSocketOutputStream::writeInt(int value) { writeValue(static_cast<int32_t>(value)); }
void OSocketOutputStream::writeLong(int64_t value) { writeValue(value); }

int OSocketOutputStream::write(const uint8_t* buffer, int length) {
  if (buffer == nullptr || length <= 0) return 0;
  if (!socket_ || !socket_->isValid()) return -1;
  size_t sent = socket_->sendAll(buffer, static_cast<size_t>(length), kIdleLimitMs);
  // A partial send returns its count; only nothing sent at all becomes -1.
  return sent == 0 ? -1 : static_cast<int>(sent);
}
