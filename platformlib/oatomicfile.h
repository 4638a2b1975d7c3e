// OAtomicFile: replaces a file whole. The text goes to a temporary file in
// the same folder, reaches the disk, and is renamed over the target, so a
// reader in another process sees the old file or the new one, never half.
#ifndef TOV_PLATFORMLIB_OATOMICFILE_H
#define TOV_PLATFORMLIB_OATOMICFILE_H

#include <string_view>

#include "corelib/ostring.h"

class OAtomicFile {
 public:
  // The bytes are the text narrowed (low byte of each unit). False, with the
  // target untouched, when anything fails. The file gets mode, whatever the
  // umask: 0644 for what others read, 0600 for what is this account's alone.
  static bool write(const OString* path, const OString* text, unsigned mode = 0644);
  static bool writeBytes(const OString* path, std::string_view bytes, unsigned mode = 0644);
  // Deletes the temporary files that writes of path left when the process was
  // killed between their creation and their rename. Only for a file that no
  // other writer is replacing at the time.
  static void removeLeftovers(const OString* path);
};

#endif  // TOV_PLATFORMLIB_OATOMICFILE_H
