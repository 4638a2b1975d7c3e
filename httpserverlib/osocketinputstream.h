// OSocketInputStream: reads a connected socket through a 4 KiB buffer.
// A connection that sends nothing within the first-data wait counts as
// timed out; once data has come, every wait is bounded by the idle limit
// (and by a deadline when one is set). Time-outs, errors and the peer's
// close all read as end of data: readByte delivers 0 from then on.
#ifndef TOV_HTTPSERVERLIB_OSOCKETINPUTSTREAM_H
#define TOV_HTTPSERVERLIB_OSOCKETINPUTSTREAM_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "corelib/oinputstream.h"
#include "httpserverlib/osocket.h"

class OSocketInputStream : public OInputStream {
 public:
  static constexpr uint32_t kBufferSize = 4096;
  // Refills only when fewer than this many bytes are left unread.
  static constexpr uint32_t kRefillBelow = 32;
  static constexpr int64_t kFirstDataWaitMs = 260;
  static constexpr int64_t kIdleLimitMs = 10000;

  explicit OSocketInputStream(std::shared_ptr<OSocket> socket);

  int readByte() override;
  int16_t readShort() override;
  int32_t readInt() override;
  int64_t readLong() override;
  int read(uint8_t* buffer, int length) override;
  // Refills, then answers the unread count.
  uint64_t available() override;
  // The unread count, without refilling.
  uint64_t size() override;

  // Receives more when fewer than kRefillBelow bytes are unread; true only
  // when this call received at least one byte.
  bool fill();

  // 1: multi-byte values are read most significant byte first; else host order.
  void setBigEndian(int32_t flag) { bigEndian_ = flag; }
  bool isTimedOut() const { return timedOut_; }
  bool isDataSeen() const { return dataSeen_; }
  bool isAtEnd() const { return atEnd_; }
  const std::shared_ptr<OSocket>& socket() const { return socket_; }

 protected:
  using Clock = std::chrono::steady_clock;
  // Delivers the next byte; false at end of data.
  bool nextByte(uint8_t* out);
  // Copies up to length buffered or received bytes; the count (0 at end of data).
  int takeBytes(uint8_t* buffer, int length);
  uint32_t unread() const { return end_ - position_; }
  // No wait for data goes past the deadline; nullopt: the idle limit alone.
  void setDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

 private:
  template <typename T>
  T readValue();
  // Waits for the socket within the current limit; false when it ran out.
  bool waitForData();

  std::shared_ptr<OSocket> socket_;
  uint8_t buffer_[kBufferSize];
  uint32_t end_ = 0;
  uint32_t position_ = 0;
  bool timedOut_ = false;
  bool dataSeen_ = false;
  bool atEnd_ = false;
  int32_t bigEndian_ = 0;
  std::optional<Clock::time_point> deadline_;
};

#endif  // TOV_HTTPSERVERLIB_OSOCKETINPUTSTREAM_H
