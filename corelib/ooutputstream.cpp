/*
 * Text writers built on the sink's primitives: writeText sends low bytes one by one, writeNarrow
 * uses one write call, writeWide sends each unit through writeInt.
 */
#include "corelib/ooutputstream.h"

void OOutputStream::writeText(const OString* text, bool write) {
  if (text == nullptr || !write) return;
  for (uint32_t i = 0; i < text->length(); ++i) {
    int byte = text->charAt(i) & 0xFF;
    // A unit whose low byte is 0, such as 0x0100, ends the text here.
    if (byte == 0) break;
    writeByte(byte);
  }
}

bool OOutputStream::writeNarrow(const OString* text, int) {
  if (text == nullptr) return false;
  std::string bytes = text->narrow();
  if (bytes.empty()) return true;
  return write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size())) ==
         static_cast<int>(bytes.size());
}

void OOutputStream::writeWide(const OString* text, int) {
  if (text == nullptr) return;
  for (uint32_t i = 0; i < text->length(); ++i) writeInt(text->charAt(i));
}
