// SocketHandler: answers the one request of an accepted connection of the
// local interface with exactly one reply, then closes the connection.
#ifndef TOV_TOVEXE_SOCKETHANDLER_H
#define TOV_TOVEXE_SOCKETHANDLER_H

#include <memory>

#include "corelib/ostring.h"
#include "formatlib/ojson.h"
#include "httpserverlib/oclientsocket.h"
#include "httpserverlib/ohttprequeststream.h"
#include "httpserverlib/ohttpresponsestream.h"
#include "httpserverlib/osocketthread.h"
#include "tovexe/src/interface/routepatterns.h"

inline constexpr OString MIME_TEXT_HTML{u"text/html"};
inline constexpr OString MIME_TEXT_JAVASCRIPT{u"text/javascript"};
inline constexpr OString MIME_IMAGE_BMP{u"image/bmp"};
inline constexpr OString MIME_IMAGE_PNG{u"image/png"};
inline constexpr OString MIME_IMAGE_GIF{u"image/gif"};
inline constexpr OString MIME_IMAGE_JPEG{u"image/jpeg"};
inline constexpr OString MIME_AUDIO_WAV{u"audio/x-wav"};
inline constexpr OString MIME_TEXT_CSS{u"text/css"};
inline constexpr OString MIME_TEXT_PLAIN{u"text/plain"};
inline constexpr OString MIME_APPLICATION_JSON{u"application/json"};
inline constexpr OString MIME_APPLICATION_BINARY{u"application/binary"};
inline constexpr OString MIME_IMAGE_ICO{u"image/ico"};

inline constexpr OString STATUS_SUCCESS{u"success"};
inline constexpr OString STATUS_FAILED{u"failed"};
inline constexpr OString STATUS_NOT_FOUND{u"not found"};
inline constexpr OString STATUS_NOT_AUTHORIZED{u"Not Authorized"};
inline constexpr OString STATUS_FORBIDDEN{u"forbidden"};

class SocketHandler : public OSocketThread {
 public:
  explicit SocketHandler(std::shared_ptr<OClientSocket> client);
  ~SocketHandler() override;

  // Reply writers: each writes one whole reply; nothing without a response stream.
  void sendResponse(OJSon* document, int32_t code);
  void sendJson(const OString* json, int32_t code);
  void sendText(const uint8_t* bytes, int length);
  void sendHeadResponse(int32_t code);
  void sendCorsResponse();
  void sendStatus(const OString* word, const OString* message);
  void sendSuccess();
  void sendFailed(const OString* message);
  void sendForbidden();
  void sendNotFound();
  void sendNotAuthorized();

  // The URL-decoded value of a query parameter; null when missing or empty.
  static std::unique_ptr<OString> getQueryParameter(const OString* uri, const OString* name);
  // True when the Origin value's host is registered for the channel.
  static bool isOriginAllowed(const OString* origin, const OString* channel);
  // Routes that stop, start or run something, or write outside the service.
  static bool isControlRoute(int route, const OString& path);
  // A page may ask for a control route only from a registered channel host.
  bool isControlRequestAllowed() const;

  // The request's payload: a POST body, or the "data" query parameter of a GET;
  // null when there is none. logPostData writes a POST body to the "http" log.
  std::unique_ptr<OString> readPayload(bool logPostData);
  const OHttpRequestStream* request() const { return request_.get(); }
  // The request's Origin header value, null when absent.
  const OString* origin() const { return origin_.get(); }

 protected:
  int32_t run() override;
  void internallyHandleCrash() override;

 private:
  void answer();
  void dispatch(const RouteMatch& match);
  void handleVersion();
  void handleMachineInfo();
  void handleInitialise();
  void handlePackageLog();
  void handleData();
  void handleServiceStop();
  void rejectServiceCommand();
  void handleWatcher(bool start);
  void handleModulesList();
  void handleModulesDownload();
  void handleModulesLaunch();
  void handleModulesQuickGet();
  // The payload parsed as JSON; null (with the failed reply sent) when missing or not JSON.
  std::unique_ptr<OJSon> readJsonPayload();
  void sendHead(const OString& head, const std::string& body);
  // {"status": word, "message": message when present} with the given code.
  void sendWord(const OString* word, const OString* message, int32_t code);
  void release();

  std::shared_ptr<OClientSocket> client_;
  std::unique_ptr<OHttpRequestStream> request_;
  std::unique_ptr<OHttpResponseStream> response_;
  std::unique_ptr<OString> origin_;
};

#endif  // TOV_TOVEXE_SOCKETHANDLER_H
