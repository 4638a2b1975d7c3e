#include "corelib/oinputstream.h"

#include <string>

void OInputStream::skip(uint64_t count) {
  uint64_t n = std::min(count, available());
  uint8_t byte;
  for (uint64_t i = 0; i < n; ++i) {
    if (read(&byte, 1) <= 0) break;
  }
}

std::unique_ptr<OString> OInputStream::readLine() {
  if (available() == 0) return nullptr;
  std::string bytes;
  uint8_t chunk[1];
  // One byte at a time: the rest after a 0 byte belongs to the next line.
  while (available() > 0) {
    if (read(chunk, 1) <= 0) break;  // truncated under us: stop, never spin
    if (chunk[0] == 0) break;
    bytes.push_back(static_cast<char>(chunk[0]));
  }
  return std::make_unique<OString>(std::string_view(bytes));
}
