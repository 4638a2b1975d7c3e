// OHttpResponseStream: the response side of one accepted connection. It
// shares the connection's socket with the request stream; the socket closes
// when both are gone.
#ifndef TOV_HTTPSERVERLIB_OHTTPRESPONSESTREAM_H
#define TOV_HTTPSERVERLIB_OHTTPRESPONSESTREAM_H

#include <memory>

#include "httpserverlib/oclientsocket.h"
#include "httpserverlib/osocketoutputstream.h"

class OHttpResponseStream : public OSocketOutputStream {
 public:
  explicit OHttpResponseStream(std::shared_ptr<OClientSocket> client) : OSocketOutputStream(std::move(client)) {}
};

#endif  // TOV_HTTPSERVERLIB_OHTTPRESPONSESTREAM_H
