// ReplyWriter: writes the one reply of a connection of the local interface.
// Each writer sends a whole reply (head and body in one write) and does
// nothing once the response stream is gone.
#ifndef TOV_TOVEXE_REPLYWRITER_H
#define TOV_TOVEXE_REPLYWRITER_H

#include <memory>
#include <string>
#include <vector>

#include "corelib/ologger.h"
#include "corelib/ostring.h"
#include "formatlib/ojson.h"
#include "httpserverlib/ohttpresponsestream.h"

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

class ReplyWriter {
 public:
  explicit ReplyWriter(std::unique_ptr<OHttpResponseStream> response) : response_(std::move(response)) {}

  bool isOpen() const { return response_ != nullptr; }
  // Lets go of the response stream: nothing more is written.
  void finish() { response_.reset(); }

  void sendResponse(OJSon* document, int32_t code);
  void sendJson(const OString* json, int32_t code);
  void sendText(const uint8_t* bytes, int length);
  void sendHeadResponse(int32_t code);
  // requestsExternal: the preflight asked for the external grant.
  // privateNetwork: the page may reach the private network (a trusted channel origin).
  void sendCorsResponse(bool requestsExternal, bool privateNetwork);
  void sendStatus(const OString* word, const OString* message);
  void sendSuccess();
  void sendFailed(const OString* message);
  void sendForbidden();
  void sendNotFound();
  void sendNotAuthorized();
  // {"status":"failed"} with code: a request refused unread (400, 413, 414, 431).
  void sendRefused(int32_t code);
  // The reply to a handler that crashed.
  void sendCrash();
  // The bytes sendForbidden sends, for the accept loop's refusals.
  static std::string forbiddenBytes();

  // Lines of the "http" log that wait for the reply's line and go to the disk
  // with it in one log call (one flush for the request). writeHeldLines
  // writes them at once: before any other line of the request in that log.
  // The lines of a request that is refused or fails (a reply of status 400
  // or more, or whose "status" is not a success) report a failure: they are
  // kept when routine lines have filled three quarters of the day's log.
  void holdLine(const char* format, const OString* text);
  void writeHeldLines(OLogKind kind = OLogKind::kRoutine);

 private:
  void sendHead(const OString& head, const std::string& body);
  // {"status": word, "message": message when present} with the given code.
  void sendWord(const OString* word, const OString* message, int32_t code);

  std::unique_ptr<OHttpResponseStream> response_;
  std::vector<OString> heldLines_;
};

#endif  // TOV_TOVEXE_REPLYWRITER_H
