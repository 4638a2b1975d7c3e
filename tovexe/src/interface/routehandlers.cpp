/*
 * Answers the routes that serve the host's identity, channel registration, service and watcher
 * control, the log package and the game modules, plus the payload readers those handlers share.
 * Each handler gets the RouteCall the dispatcher built, reads what it needs through readPayload,
 * readJsonPayload or getQueryParameter, asks the host state, channel manager or game library, and
 * finishes with one reply on call.reply. The anonymous helpers turn a document or a bool into 200
 * or success, and into the failed reply otherwise.
 */
#include "tovexe/src/interface/routehandlers.h"

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/oprocess.h"
#include "platformlib/osystem.h"
#include "platformlib/ostopsignals.h"
#include "tovexe/src/interface/accesspolicy.h"
#include "tovexe/src/interface/channelmanager.h"
#include "tovexe/src/library/ludor.h"
#include "tovexe/src/library/modules.h"
#include "tovexe/src/process/logpackage.h"
#include "tovexe/src/process/machineinfo.h"
#include "tovexe/src/process/tovhoststate.h"
#include "tovexe/src/process/watchercontrol.h"

namespace {

constexpr OString kDataParameter{u"data"};
constexpr OString kVersion{u"version"};
constexpr OString kHardwareId{u"hardware_id"};
constexpr OString kApi{u"api"};
constexpr OString kApiVersion{u"1.0"};

// Copies the null-terminated key into an OString for the lookup; a member getString does not
// return comes back as an empty string, which the module handlers treat as absent.
OString memberText(const OJSon& doc, const char16_t* key) {
  OString name(key, std::char_traits<char16_t>::length(key));
  auto value = doc.getString(&name);
  return value ? *value : OString();
}

void sendDocumentOrFailed(RouteCall& call, OJSon* document) {
  if (document != nullptr) {
    call.reply.sendResponse(document, 200);
  } else {
    call.reply.sendFailed(nullptr);
  }
}

void sendResult(RouteCall& call, bool ok) {
  if (ok) {
    call.reply.sendSuccess();
  } else {
    call.reply.sendFailed(nullptr);
  }
}

}  // namespace

std::unique_ptr<OString> RouteCall::readPayload(bool logPostData) {
  // What the handler logs of its payload follows the request's own lines.
  if (logPostData) reply.writeHeldLines();
  OHttpMethod method = request.getMethod();
  // A POST payload is one line read from the body; an empty line counts as no payload, so nothing
  // is logged for it.
  if (method == HTTP_POST) {
    auto body = request.readLine();
    if (!body || body->isEmpty()) return nullptr;
    if (logPostData) OLOG_AT(&LOG_HTTP, "SocketHandler::run", "POSTDATA: %s", OLogText::clip(*body));
    return body;
  }
  if (method == HTTP_GET) {
    const OString& uri = request.getUri();
    // A GET carries its payload in the "data" query parameter, looked for only when a '?' follows
    // at least one character of the URI.
    if (uri.indexOfChar(u'?', 0) > 0) return getQueryParameter(&uri, &kDataParameter);
  }
  return nullptr;
}

std::unique_ptr<OJSon> RouteCall::readJsonPayload() {
  auto payload = readPayload(false);
  auto doc = payload ? OJSon::parse(payload.get()) : nullptr;
  // The failed reply goes out here both for a missing payload and for text that does not parse, so
  // each caller only returns on null.
  if (!doc) reply.sendFailed(nullptr);
  return doc;
}

std::unique_ptr<OString> RouteCall::getQueryParameter(const OString* uri, const OString* name) {
  if (uri == nullptr || name == nullptr) return nullptr;
  OString key(*name);
  key.appendChar(u'=');
  int question = uri->indexOfChar(u'?', 0);
  // The search for "name=" starts at the '?', so text in the path part is never taken as the key;
  // with no '?' it starts at 0.
  int at = uri->indexOf(&key, question < 0 ? 0 : question);
  if (at <= 0) return nullptr;
  // For "/modules/launch?data=%7B%7D&x=1" the key is found at 16, the value starts at 21 and ends
  // at the '&' found at 27, giving "%7B%7D", which decodes to "{}".
  int start = at + static_cast<int>(key.length());
  int end = uri->indexOfChar(u'&', at);
  auto value = uri->substring(start, end);
  if (!value || value->isEmpty()) return nullptr;
  value->urlDecode();
  return value;
}

namespace RouteHandlers {

// Answers with the host version, the device id and an "api" array holding "1.0"; only a document
// that cannot be created gives the failed reply.
void version(RouteCall& call) {
  auto doc = OJSon::createObject();
  if (!doc) {
    call.reply.sendFailed(nullptr);
    return;
  }
  doc->setString(&kVersion, &Tovhost::state().version);
  doc->setString(&kHardwareId, &Tovhost::deviceId());
  doc->createArray(&kApi);
  doc->appendString(&kApi, &kApiVersion);
  call.reply.sendResponse(doc.get(), 200);
}

// Serves both /hardware_id and /machine_info with the same system-info document.
void machineInfo(RouteCall& call) {
  auto info = Tovhost::getSystemInfo();
  sendDocumentOrFailed(call, info.get());
}

void initialise(RouteCall& call) {
  // A page that may not register is refused before its body is read or
  // logged; a request without a body is answered as any without a payload.
  bool hasBody = call.request.getMethod() == HTTP_POST && call.request.getRemainingBody() != 0;
  if (hasBody && !AccessPolicy::mayRegister(call.origin)) {
    call.reply.sendNotAuthorized();
    return;
  }
  auto payload = call.readPayload(true);
  if (!payload) {
    call.reply.sendFailed(nullptr);
    return;
  }
  std::string why;
  switch (ChannelManager::registerChannel(Tovhost::state().channelDatabase.get(), payload.get(), call.origin, &why)) {
    case ChannelManager::RegisterResult::kRegistered: call.reply.sendSuccess(); break;
    case ChannelManager::RegisterResult::kNotAuthorized: call.reply.sendNotAuthorized(); break;
    // why explains only this case; when it is empty the failed reply goes out without a message.
    case ChannelManager::RegisterResult::kFailed: {
      OString message{std::string_view(why)};
      call.reply.sendFailed(why.empty() ? nullptr : &message);
      break;
    }
  }
}

void packageLog(RouteCall& call) { sendResult(call, LogPackage::writeToDesktop()); }

// Same system-info document as machineInfo, with "api" holding "2.0" and, when the library lists
// its modules, a "modules_data" member; without a library or a list it still goes out.
void data(RouteCall& call) {
  auto info = Tovhost::getSystemInfo();
  if (!info) {
    call.reply.sendFailed(nullptr);
    return;
  }
  static constexpr OString kApiData{u"2.0"}, kModulesData{u"modules_data"};
  info->createArray(&kApi);
  info->appendString(&kApi, &kApiData);
  auto modules = call.library != nullptr ? call.library->modules().listModules() : nullptr;
  if (modules) info->putDocument(&kModulesData, modules.get());
  call.reply.sendResponse(info.get(), 200);
}

void serviceStop(RouteCall& call) {
  call.reply.sendSuccess();
  // The reply goes out first. The stop then runs where a stop signal runs it
  // (the service's control handler, or the administrator mode's main thread):
  // stopping the listener from one of its own handler threads would wait on itself.
  call.reply.finish();
  OStopSignals::raiseStop();
}

// Restart and reset are open routes that do nothing and always answer failed.
void rejectServiceCommand(RouteCall& call) { call.reply.sendFailed(nullptr); }

void watcherStop(RouteCall& call) { sendResult(call, Tovhost::onStopWatcher()); }

void watcherRestart(RouteCall& call) { sendResult(call, Tovhost::onStartWatcher()); }

void modulesList(RouteCall& call) {
  auto list = call.library != nullptr ? call.library->modules().listModules() : nullptr;
  sendDocumentOrFailed(call, list.get());
}

void modulesDownload(RouteCall& call) {
  auto doc = call.readJsonPayload();
  if (!doc) return;
  OString module = memberText(*doc, u"module"), version = memberText(*doc, u"version"), url = memberText(*doc, u"url");
  // All three members must be non-empty and the names must pass Modules::isSafeName before
  // anything is downloaded; otherwise the reply is failed.
  if (module.isEmpty() || version.isEmpty() || url.isEmpty() || !Modules::isSafeName(&module, &version)) {
    call.reply.sendFailed(nullptr);
    return;
  }
  // No library, or a download that fails, is answered not authorized, which tells it apart from a
  // malformed request.
  if (call.library != nullptr && call.library->modules().downloadModule(&module, &version, &url)) {
    call.reply.sendSuccess();
  } else {
    call.reply.sendNotAuthorized();
  }
}

void modulesLaunch(RouteCall& call) {
  // No payload: answered failed like its sister routes rather than left without a reply.
  auto doc = call.readJsonPayload();
  if (!doc) return;
  OString module = memberText(*doc, u"module"), version = memberText(*doc, u"version");
  OString cmd = memberText(*doc, u"cmd"), asAdmin = memberText(*doc, u"asAdmin");
  // A null folder, whether there is no library or getModulePath returns null, is answered failed.
  auto folder = call.library != nullptr ? call.library->modules().getModulePath(&module, &version) : nullptr;
  if (!folder) {
    call.reply.sendFailed(nullptr);
    return;
  }
  OString command(*folder);
  // A separator is added only when the folder lacks one: folder "mods\game" and cmd "run.exe" give
  // "mods\game/run.exe".
  if (!command.endsWithChar(u'/') && !command.endsWithChar(u'\\')) command.appendChar(u'/');
  command.append(&cmd);
  // The program must be the maker's and must lie inside the module's own folder.
  auto image = OSystem::openSignedByPublisher(&command);
  if (!image) {
    static constexpr OString kNotVerified{u"Executable not verified as Kelo Sourced"};
    call.reply.sendFailed(&kNotVerified);
    return;
  }
  // The folder check uses the path the image was opened at, not the command text built above.
  if (!OFileManager::isInsideFolder(folder.get(), image->path())) {
    call.reply.sendFailed(nullptr);
    return;
  }
  static constexpr OString kTrueWord{u"true"};
  bool admin = asAdmin.equalsIgnoreCase(&kTrueWord);
  // Only the user-account start fills failure; an administrator start that returns null keeps this
  // status, so the log line still has a cause.
  OStatus failure = OStatus::fromCode(0, "no process was made");
  std::unique_ptr<OProcess> process = admin ? OProcess::executeCommand(&command, image.get())
                                            : OProcess::executeCommandAsUser(&command, image.get(), &failure);
  // The object alone is no answer: a start that failed leaves its cause in it.
  bool started = process != nullptr && process->startStatus().ok();
  if (!started) {
    std::string cause = process ? process->startStatus().message() : failure.message();
    OLOG_FAILURE_AT(nullptr, "SocketHandler::handleModulesLaunch", "Module program did not start [%s] [admin:%d]: %s",
                    &command, admin ? 1 : 0, cause.c_str());
  }
  sendResult(call, started);
}

void modulesQuickGet(RouteCall& call) {
  auto doc = call.readJsonPayload();
  if (!doc) return;
  OString module = memberText(*doc, u"module"), version = memberText(*doc, u"version");
  auto folder = call.library != nullptr ? call.library->modules().getModulePath(&module, &version) : nullptr;
  if (!folder) {
    call.reply.sendFailed(nullptr);
    return;
  }
  // The module's folder path is the whole answer, sent as narrowed text.
  std::string bytes = folder->narrow();
  call.reply.sendText(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
}

// The launcher and the client switches find a running server by this probe.
void systemStatus(RouteCall& call) { call.reply.sendSuccess(); }

}  // namespace RouteHandlers
