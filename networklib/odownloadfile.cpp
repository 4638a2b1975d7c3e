#include "networklib/odownloadfile.h"

#include "platformlib/ofileinputstream.h"
#include "platformlib/ofileoutputstream.h"

bool ODownloadFile::setLength(const OString* path, uint64_t size) {
  auto in = OFileInputStream::open(path);
  if (!in) return false;
  uint64_t have = in->size();
  in.reset();
  if (have == size) return true;
  auto out = OFileOutputStream::open(path);
  // A longer leftover would keep a tail that belongs to no version of the file.
  if (have > size) return out && out->truncate(size);
  const uint8_t zero = 0;
  return out && out->seekTo(size - 1) && out->write(&zero, 1) == 1;
}
