#include "networklib/odownloadfile.h"

#include "platformlib/ofileoutputstream.h"

OStatus ODownloadFile::setLength(const OString* path, uint64_t size) {
  OStatus why;
  auto out = OFileOutputStream::open(path, &why);
  if (!out) return why;
  std::string file = path->narrow();
  uint64_t have = 0;
  if (!out->sizeOnDisk(&have)) return OStatus::fromErrno(errno, "fstat " + file);
  if (have == size) return OStatus::success();
  // A longer leftover would keep a tail that belongs to no version of the file.
  if (have > size) return out->truncate(size) ? OStatus::success() : OStatus::fromErrno(out->lastError(), "truncate " + file);
  const uint8_t zero = 0;
  if (out->seekTo(size - 1) && out->write(&zero, 1) == 1) return OStatus::success();
  return OStatus::fromErrno(out->lastError(), "write " + file);
}
