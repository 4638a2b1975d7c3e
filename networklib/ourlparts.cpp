/*
 * Checks that a URL is absolute http or https, lets libcurl's parser judge the rest, and splits it
 * into origin and path.
 */
#include "networklib/ourlparts.h"

#include <curl/curl.h>
#include <strings.h>

#include "networklib/ohttperrors.h"

uint32_t OUrlParts::crack(const std::string& url, OUrlParts* out) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return OHttpErrors::ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
  std::string scheme = url.substr(0, schemeEnd);
  bool secure = strcasecmp(scheme.c_str(), "https") == 0;
  if (!secure && strcasecmp(scheme.c_str(), "http") != 0) return OHttpErrors::ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return OHttpErrors::ERROR_NOT_ENOUGH_MEMORY;
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_ALLOW_SPACE);
  curl_url_cleanup(parsed);
  if (rc != CURLUE_OK) return OHttpErrors::ERROR_WINHTTP_INVALID_URL;
  size_t pathStart = url.find_first_of("/?#", schemeEnd + 3);
  if (pathStart == std::string::npos) pathStart = url.size();
  // With a null out the URL is only checked.
  if (out != nullptr) {
    out->secure = secure;
    out->origin = url.substr(0, pathStart);
    out->path = url.substr(pathStart);
  }
  return 0;
}
