// OStringOutputStream: collects whole texts, unnarrowed (the JSON writer's target).
#ifndef TOV_CORELIB_OSTRINGOUTPUTSTREAM_H
#define TOV_CORELIB_OSTRINGOUTPUTSTREAM_H

#include <memory>

#include "ooutputstream.h"

class OStringOutputStream : public OOutputStream {
 public:
  OStringOutputStream() : text(std::make_unique<OString>()) {}
  void writeByte(int) override {}
  void writeShort(int) override {}
  void writeInt(int) override {}
  void writeLong(int64_t) override {}
  int write(const uint8_t*, int) override { return 0; }
  uint64_t position() override { return text ? text->length() : 0; }
  void writeText(const OString* t, bool) override { writeWide(t, -1); }
  bool writeNarrow(const OString* t, int) override {
    writeWide(t, -1);
    return true;
  }
  void writeWide(const OString* t, int) override {
    if (text) text->append(t);
  }

  std::unique_ptr<OString> text;  // the owner reads or takes it
};

#endif  // TOV_CORELIB_OSTRINGOUTPUTSTREAM_H
