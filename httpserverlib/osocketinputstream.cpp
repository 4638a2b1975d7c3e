/*
 * Buffers reads from an OSocket in a fixed 4 KiB array, refilling through fill whenever fewer than
 * kRefillBelow bytes remain. fill moves the unread tail to the front, waits only when nothing is
 * unread, and takes one receiveNow at a time; waitForData picks the wait from whether any data has
 * come yet and from the optional deadline. Once atEnd_ is set no further receive is tried, and
 * reads deliver only what is still buffered.
 */
#include "httpserverlib/osocketinputstream.h"

#include <algorithm>
#include <cstring>

OSocketInputStream::OSocketInputStream(std::shared_ptr<OSocket> socket) : socket_(std::move(socket)) {
  // Without a descriptor only bytes kept ahead can be read.
  if (!socket_ || (!socket_->isValid() && socket_->pendingBytes() == 0)) atEnd_ = true;
}

bool OSocketInputStream::waitForData() {
  int64_t limit = dataSeen_ ? kIdleLimitMs : kFirstDataWaitMs;
  if (deadline_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    // A deadline already passed makes the limit 0 and the wait is skipped; with the idle limit of
    // 10000 and 300 ms to the deadline, it waits 300.
    limit = std::min<int64_t>(limit, std::max<int64_t>(left, 0));
  }
  return limit > 0 && socket_->waitReadable(limit);
}

bool OSocketInputStream::fill() {
  // Enough is unread: returns false without receiving, and callers read on from the buffer.
  uint32_t left = unread();
  if (left >= kRefillBelow) return false;
  // For example position 4090 and end 4096 leave 6 unread: they move to the front, end becomes 6,
  // and up to 4090 more bytes can be received.
  if (left > 0) std::memmove(buffer_, buffer_ + position_, left);
  // With nothing unread the whole buffer is free again.
  end_ = left;
  position_ = 0;
  if (atEnd_) return false;
  for (;;) {
    if (left == 0 && !waitForData()) {
      // Only a connection that never sent anything counts as timed out; a later idle time-out just
      // ends the data.
      if (!dataSeen_) timedOut_ = true;
      atEnd_ = true;
      return false;
    }
    int64_t n = socket_->receiveNow(buffer_ + end_, kBufferSize - end_);
    if (n > 0) {
      dataSeen_ = true;
      end_ += static_cast<uint32_t>(n);
      return true;
    }
    if (n == OSocket::kWouldBlock) {
      // With bytes still unread it does not wait for more: the caller reads those first.
      if (left > 0) {
        dataSeen_ = true;
        return false;
      }
      continue;  // woken without data: wait again within the limit
    }
    atEnd_ = true;  // the peer closed, or the connection failed
    return false;
  }
}

bool OSocketInputStream::nextByte(uint8_t* out) {
  if (unread() == 0) fill();
  if (unread() == 0) return false;
  *out = buffer_[position_++];
  return true;
}

int OSocketInputStream::takeBytes(uint8_t* buffer, int length) {
  int copied = 0;
  while (copied < length) {
    if (unread() == 0) fill();
    uint32_t n = std::min<uint32_t>(unread(), static_cast<uint32_t>(length - copied));
    if (n == 0) break;
    std::memcpy(buffer + copied, buffer_ + position_, n);
    position_ += n;
    copied += static_cast<int>(n);
  }
  return copied;
}

int OSocketInputStream::readByte() {
  uint8_t byte = 0;
  return nextByte(&byte) ? byte : 0;
}

template <typename T>
T OSocketInputStream::readValue() {
  if (bigEndian_ == 1) {
    uint64_t value = 0;
    // Most significant byte first: bytes 0x01 0x02 give the int16 258; bytes past the end read as
    // 0.
    for (size_t i = 0; i < sizeof(T); ++i) value = (value << 8) | static_cast<uint8_t>(readByte());
    return static_cast<T>(value);
  }
  uint8_t raw[sizeof(T)] = {};
  read(raw, sizeof(T));  // bytes missing at the end read as 0
  T value;
  std::memcpy(&value, raw, sizeof(T));
  return value;
}

int16_t OSocketInputStream::readShort() { return readValue<int16_t>(); }
int32_t OSocketInputStream::readInt() { return readValue<int32_t>(); }
int64_t OSocketInputStream::readLong() { return readValue<int64_t>(); }

int OSocketInputStream::read(uint8_t* buffer, int length) {
  if (buffer == nullptr || length <= 0) return 0;
  return takeBytes(buffer, length);
}

uint64_t OSocketInputStream::available() {
  // Can wait for data when nothing is unread and the end has not been reached.
  fill();
  return unread();
}

uint64_t OSocketInputStream::size() { return unread(); }
