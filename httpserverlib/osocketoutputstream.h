// OSocketOutputStream: writes to a connected socket. Every write sends all
// of its bytes (waiting for room at most the idle limit at a time) and never
// raises SIGPIPE when the peer has gone.
#ifndef TOV_HTTPSERVERLIB_OSOCKETOUTPUTSTREAM_H
#define TOV_HTTPSERVERLIB_OSOCKETOUTPUTSTREAM_H

#include <cstdint>
#include <memory>

#include "corelib/ooutputstream.h"
#include "httpserverlib/osocket.h"

class OSocketOutputStream : public OOutputStream {
 public:
  static constexpr int64_t kIdleLimitMs = 10000;

  explicit OSocketOutputStream(std::shared_ptr<OSocket> socket);

  void writeByte(int value) override;
  void writeShort(int value) override;
  void writeInt(int value) override;
  void writeLong(int64_t value) override;
  // The number of bytes sent; fewer than length (or -1 when none) on failure.
  int write(const uint8_t* buffer, int length) override;
  uint64_t position() override { return 0; }

  // 1: multi-byte values are written most significant byte first; else host order.
  void setBigEndian(int32_t flag) { bigEndian_ = flag; }
  const std::shared_ptr<OSocket>& socket() const { return socket_; }

 private:
  template <typename T>
  void writeValue(T value);

  std::shared_ptr<OSocket> socket_;
  int32_t bigEndian_ = 0;
};

#endif  // TOV_HTTPSERVERLIB_OSOCKETOUTPUTSTREAM_H
