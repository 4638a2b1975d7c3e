#include "networklib/odownloadfile.h"

#include "platformlib/ofileinputstream.h"
#include "platformlib/ofileoutputstream.h"

bool ODownloadFile::extendTo(const OString* path, uint64_t size) {
  auto in = OFileInputStream::open(path);
  if (!in) return false;
  uint64_t have = in->size();
  in.reset();
  if (have >= size) return true;
  auto out = OFileOutputStream::open(path);
  const uint8_t zero = 0;
  return out && out->seekTo(size - 1) && out->write(&zero, 1) == 1;
}
