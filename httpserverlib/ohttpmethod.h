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

inline constexpr OString HTTP_METHOD_GET_NAME{u"GET"};
inline constexpr OString HTTP_METHOD_POST_NAME{u"POST"};
inline constexpr OString HTTP_METHOD_OPTIONS_NAME{u"OPTIONS"};
inline constexpr OString HTTP_METHOD_DELETE_NAME{u"DELETE"};
inline constexpr OString HTTP_METHOD_HEAD_NAME{u"HEAD"};

// Indexed by OHttpMethod.
inline constexpr int32_t HTTP_METHOD_COUNT = 5;
inline constexpr const OString* HTTP_METHOD_NAMES[HTTP_METHOD_COUNT] = {
    &HTTP_METHOD_GET_NAME, &HTTP_METHOD_POST_NAME, &HTTP_METHOD_OPTIONS_NAME, &HTTP_METHOD_DELETE_NAME,
    &HTTP_METHOD_HEAD_NAME,
};

#endif  // TOV_HTTPSERVERLIB_OHTTPMETHOD_H
