// ODownloadFile: a resumed destination gets its full length through the
// platform's file streams: one byte written past the old end, so no byte
// fetched earlier is touched.
#ifndef TOV_NETWORKLIB_ODOWNLOADFILE_H
#define TOV_NETWORKLIB_ODOWNLOADFILE_H

#include <cstdint>

#include "corelib/ostring.h"

class ODownloadFile {
 public:
  // Makes an existing file at least size bytes long, keeping its contents.
  static bool extendTo(const OString* path, uint64_t size);
};

#endif  // TOV_NETWORKLIB_ODOWNLOADFILE_H
