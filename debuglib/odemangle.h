// ODemangle: readable names for the symbols of a crash report. It runs
// inside signal handlers, so it allocates nothing: it writes into the
// caller's buffer. Parameter lists are left out ("Class::method"), template
// arguments are shown as "<...>"; a name it cannot read is left as it is.
#ifndef TOV_DEBUGLIB_ODEMANGLE_H
#define TOV_DEBUGLIB_ODEMANGLE_H

#include <cstddef>

class ODemangle {
 public:
  // Writes the readable form of mangled (or mangled itself) into out,
  // always terminated; returns false when the name was left as it is.
  static bool write(const char* mangled, char* out, size_t size);
};

#endif  // TOV_DEBUGLIB_ODEMANGLE_H
