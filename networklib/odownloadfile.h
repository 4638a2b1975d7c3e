// ODownloadFile: a resumed destination gets exactly its full length through
// the platform's file streams: a short one gets one byte written past its old
// end, so no byte fetched earlier is touched; a longer one is cut.
#ifndef TOV_NETWORKLIB_ODOWNLOADFILE_H
#define TOV_NETWORKLIB_ODOWNLOADFILE_H

#include <cstdint>

#include "corelib/ostring.h"
#include "platformlib/ostatus.h"

class ODownloadFile {
 public:
  // Makes an existing file size bytes long, keeping its first size bytes; a failure says why.
  static OStatus setLength(const OString* path, uint64_t size);
};

#endif  // TOV_NETWORKLIB_ODOWNLOADFILE_H
