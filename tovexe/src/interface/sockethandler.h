// SocketHandler: the thread that answers the one request of an accepted
// connection of the local interface: it reads the request, finds its row in
// the route table, asks the access policy and runs the row's handler, which
// writes exactly one reply; then the connection closes.
#ifndef TOV_TOVEXE_SOCKETHANDLER_H
#define TOV_TOVEXE_SOCKETHANDLER_H

#include <memory>

#include "corelib/ostring.h"
#include "httpserverlib/oclientsocket.h"
#include "httpserverlib/ohttprequeststream.h"
#include "httpserverlib/osocketthread.h"
#include "tovexe/src/interface/replywriter.h"

namespace Ludor {
class GameLibrary;
}

class SocketHandler : public OSocketThread {
 public:
  // library: the game library the game routes ask; none answers them failed.
  explicit SocketHandler(std::shared_ptr<OClientSocket> client, Ludor::GameLibrary* library = nullptr);
  ~SocketHandler() override;
  // False for a request whose handler will not read its body: one refused by
  // the Host rule or the access rules, with no route, or answered from its
  // head. Decided from the head alone, without the disk or a log line, so the
  // accept thread can ask before any of the body is read; run() decides again.
  static bool mayReadBody(const OHttpRequestStream& request);
  // The Host rule: no Host, or one naming the loopback (with the lock off,
  // also this machine). Decided from the head alone, like mayReadBody.
  static bool isHostServed(const OHttpRequestStream& request);

 protected:
  int32_t run() override;
  void internallyHandleCrash() override;

 private:
  void answer();
  void release();

  std::shared_ptr<OClientSocket> client_;
  std::unique_ptr<OHttpRequestStream> request_;
  ReplyWriter reply_;
  Ludor::GameLibrary* library_;
};

#endif  // TOV_TOVEXE_SOCKETHANDLER_H
