// OHttpResponseHeader: builds an HTTP/1.0 status line and header block.
#ifndef TOV_HTTPSERVERLIB_OHTTPRESPONSEHEADER_H
#define TOV_HTTPSERVERLIB_OHTTPRESPONSEHEADER_H

#include <cstdint>
#include <memory>

#include "corelib/ostring.h"

class OHttpResponseHeader {
 public:
  // Starts as "HTTP/1.0 404 Not Found" with no header lines.
  OHttpResponseHeader();

  // Codes without a reason text here (a 500, say) leave the status line as it is.
  void setStatus(int32_t code);
  // Appends "name: value" and CR LF.
  void addHeader(const OString* name, const OString* value);
  void addHeader(const OString* name, int32_t value);
  // The status line, the header lines and the empty line that ends the head.
  std::unique_ptr<OString> build() const;

  const OString& getStatusLine() const { return statusLine_; }
  const OString& getHeaderText() const { return headerText_; }

 private:
  OString statusLine_;
  OString headerText_;
};

#endif  // TOV_HTTPSERVERLIB_OHTTPRESPONSEHEADER_H
