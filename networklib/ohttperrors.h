// OHttpErrors: the client reports its failures with the WinHTTP error numbers
// and texts the rest of the system logs and compares against. libcurl's
// result codes are mapped onto them in this one place.
#ifndef TOV_NETWORKLIB_OHTTPERRORS_H
#define TOV_NETWORKLIB_OHTTPERRORS_H

#include <cstdint>
#include <memory>

#include "corelib/ostring.h"

class OHttpErrors {
 public:
  static constexpr uint32_t ERROR_INVALID_HANDLE = 6;
  static constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
  static constexpr uint32_t ERROR_WINHTTP_TIMEOUT = 12002;
  static constexpr uint32_t ERROR_WINHTTP_INTERNAL_ERROR = 12004;
  static constexpr uint32_t ERROR_WINHTTP_INVALID_URL = 12005;
  static constexpr uint32_t ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
  static constexpr uint32_t ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
  static constexpr uint32_t ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
  static constexpr uint32_t ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
  static constexpr uint32_t ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
  static constexpr uint32_t ERROR_WINHTTP_CANNOT_CONNECT = 12029;
  static constexpr uint32_t ERROR_WINHTTP_CONNECTION_ERROR = 12030;
  static constexpr uint32_t ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
  static constexpr uint32_t ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
  static constexpr uint32_t ERROR_WINHTTP_REDIRECT_FAILED = 12156;
  static constexpr uint32_t ERROR_WINHTTP_SECURE_FAILURE = 12175;

  // The WinHTTP error for a libcurl result (CURLcode); 0 for success.
  static uint32_t fromCurl(int curlCode);
  // The system's message for the code, as the Windows message table words it
  // (trailing CRLF included); empty for a code outside the table.
  static std::unique_ptr<OString> systemText(uint32_t code);
  // "<code>" and the suffix for a response whose status could not be read.
  static std::unique_ptr<OString> statusReadText(uint32_t code);
  // "<status>" and the suffix for an HTTP status outside 200 to 299.
  static std::unique_ptr<OString> httpStatusText(int32_t status);
};

#endif  // TOV_NETWORKLIB_OHTTPERRORS_H
