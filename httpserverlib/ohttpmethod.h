// OHttpMethod: index of a request method in HTTP_METHOD_NAMES.
#ifndef TOV_HTTPSERVERLIB_OHTTPMETHOD_H
#define TOV_HTTPSERVERLIB_OHTTPMETHOD_H

#include <cstdint>

#include "corelib/ostring.h"

enum OHttpMethod : int32_t {
  HTTP_GET = 0,
  HTTP_POST = 1,
  HTTP_OPTIONS = 2,
  HTTP_DELETE = 3,
  HTTP_HEAD = 4,
  // No request line recognised (5 is never used).
  HTTP_UNKNOWN = 6,
};

inline constexpr int32_t HTTP_METHOD_COUNT = 5;
inline constexpr OString HTTP_METHOD_NAMES[HTTP_METHOD_COUNT] = {
    OString{u"GET"}, OString{u"POST"}, OString{u"OPTIONS"}, OString{u"DELETE"}, OString{u"HEAD"},
};

#endif  // TOV_HTTPSERVERLIB_OHTTPMETHOD_H
