// OUrlParts: an absolute http or https URL split where requests need it.
#ifndef TOV_NETWORKLIB_OURLPARTS_H
#define TOV_NETWORKLIB_OURLPARTS_H

#include <cstdint>
#include <string>

class OUrlParts {
 public:
  // 0, or the WinHTTP error for a URL that is malformed or not http(s).
  static uint32_t crack(const std::string& url, OUrlParts* out);

  bool secure = false;
  std::string origin;  // "scheme://authority"
  std::string path;    // from the path's first character to the end of the URL; may be empty
};

#endif  // TOV_NETWORKLIB_OURLPARTS_H
