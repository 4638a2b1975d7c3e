/*
 * Maps libcurl results onto WinHTTP error numbers and builds the texts logged with them from three
 * code-to-text tables. The tables are scanned linearly, and a code a table lacks gets a fallback:
 * empty text from systemText, a generic suffix from statusReadText and httpStatusText. systemText
 * asks the platform's own error text first and uses its table only when that returns null.
 */
#include "networklib/ohttperrors.h"

#include <curl/curl.h>

#include "corelib/ostringutils.h"

namespace {

// One code and its text; a table needs no order because lookup scans it whole, and the first of
// duplicate codes wins.
struct CodeText {
  int32_t code;
  const char* text;
};

// Messages of the WinHTTP module's message table.
constexpr CodeText kWinHttpTexts[] = {
    {12002, "The operation timed out\r\n"},
    {12004, "An internal error occurred in the Microsoft Windows HTTP Services\r\n"},
    {12005, "The URL is invalid\r\n"},
    {12006, "The URL does not use a recognized protocol\r\n"},
    {12007, "The server name or address could not be resolved\r\n"},
    {12017, "The operation has been canceled\r\n"},
    {12018, "The type of handle supplied is incorrect for this operation\r\n"},
    {12019,
     "The requested operation cannot be carried out because the handle supplied is not in the correct state\r\n"},
    {12029, "A connection with the server could not be established\r\n"},
    {12030, "The connection with the server was terminated abnormally\r\n"},
    {12150, "The requested header could not be located\r\n"},
    {12152, "The server returned an invalid or unrecognized response\r\n"},
    {12156,
     "The redirect failed because either the scheme changed or all attempts made to redirect failed\r\n"},
    {12175, "A security error occurred\r\n"},
};

// Suffixes for a response whose status could not be read, appended after the code:
// statusReadText(12150) gives "12150 The requested header could not be located", while an unlisted
// 12002 gives "12002 WinHttpQueryHeaders GetLastError Returned".
constexpr CodeText kStatusReadSuffixes[] = {
    {8, " Not enough memory was available to complete the requested operation. (Windows error code)"},
    {12004, " An internal error has occurred"},
    {12018, " The type of handle supplied is incorrect for this operation"},
    {12019, " The requested operation cannot be carried out because the handle supplied is not in the correct state"},
    {12150, " The requested header could not be located"},
};

// Each suffix starts with a space, so httpStatusText(404) gives "404 Error Not Found" and an
// unlisted 418 gives "418 Error Returned".
constexpr CodeText kHttpStatusSuffixes[] = {
    {400, " Error Bad Request"},       {401, " Error Denied"},          {403, " Error Forbidden"},
    {404, " Error Not Found"},         {406, " Error None Acceptable"}, {410, " Error Gone"},
    {500, " Error Server Error"},      {501, " Error Not Supported"},   {502, " Error Bad Gateway"},
    {503, " Error Service Unavailable"}, {504, " Error Gateway Timed Out"},
    {505, " Error Version Not Supported"},
};

// The result points at a string literal, either the table's or the fallback, so a caller may keep
// it for the life of the process.
const char* lookup(const CodeText* table, size_t count, int32_t code, const char* fallback) {
  for (size_t i = 0; i < count; ++i) {
    if (table[i].code == code) return table[i].text;
  }
  return fallback;
}

// The number is written in decimal, then the suffix is appended as narrow text.
std::unique_ptr<OString> numberWithSuffix(int64_t number, const char* suffix) {
  auto text = std::make_unique<OString>();
  text->appendInt64(number);
  text->appendNarrow(suffix);
  return text;
}

}  // namespace

// Several libcurl codes collapse onto one WinHTTP code, such as both resolve failures onto
// NAME_NOT_RESOLVED and every certificate or TLS failure onto SECURE_FAILURE. Any code not listed
// becomes INTERNAL_ERROR, so only CURLE_OK yields 0.
uint32_t OHttpErrors::fromCurl(int curlCode) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OK:
      return 0;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_WINHTTP_TIMEOUT;
    case CURLE_URL_MALFORMAT:
      return ERROR_WINHTTP_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_ABORTED_BY_CALLBACK:
      return ERROR_WINHTTP_OPERATION_CANCELLED;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_TOO_MANY_REDIRECTS:
      return ERROR_WINHTTP_REDIRECT_FAILED;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_OUT_OF_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_WINHTTP_INTERNAL_ERROR;
  }
}

std::unique_ptr<OString> OHttpErrors::systemText(uint32_t code) {
  if (auto common = OStringUtils::getSystemErrorText(code)) return common;
  // The cast matches the table's signed codes; the empty fallback is what makes an unknown code's
  // text empty.
  const char* text = lookup(kWinHttpTexts, std::size(kWinHttpTexts), static_cast<int32_t>(code), "");
  return std::make_unique<OString>(text);
}

std::unique_ptr<OString> OHttpErrors::statusReadText(uint32_t code) {
  return numberWithSuffix(code, lookup(kStatusReadSuffixes, std::size(kStatusReadSuffixes),
                                       static_cast<int32_t>(code), " WinHttpQueryHeaders GetLastError Returned"));
}

std::unique_ptr<OString> OHttpErrors::httpStatusText(int32_t status) {
  return numberWithSuffix(status,
                          lookup(kHttpStatusSuffixes, std::size(kHttpStatusSuffixes), status, " Error Returned"));
}
