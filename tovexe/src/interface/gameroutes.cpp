#include "tovexe/src/interface/gameroutes.h"

#include <cstdio>

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "tovexe/src/interface/fieldbounds.h"
#include "tovexe/src/library/ludor.h"
#include "tovexe/src/library/ludorevents.h"
#include "tovexe/src/library/ludorgames.h"
#include "tovexe/src/library/ludorlaunch.h"
#include "tovexe/src/process/machineinfo.h"
#include "tovexe/src/process/tovhoststate.h"

using Ludor::isMissing;

namespace {

constexpr OString kPlaying{u"playing"};

void sendDocumentOrFailed(ReplyWriter& reply, OJSon* document) {
  if (document != nullptr) {
    reply.sendResponse(document, 200);
  } else {
    reply.sendFailed(nullptr);
  }
}

// The reply words of a launch's outcome.
void sendLaunchAnswer(ReplyWriter& reply, Ludor::LaunchAnswer answer) {
  using Ludor::LaunchAnswer;
  switch (answer) {
    case LaunchAnswer::Playing:
      reply.sendStatus(&PLAY_STATUS_PLAYING, nullptr);
      return;
    case LaunchAnswer::AlreadyRunning:
      reply.sendStatus(&Ludor::STATUS_WORD_FAILED, &Ludor::LAUNCH_MESSAGE_GAME_ALREADY_RUNNING);
      return;
    case LaunchAnswer::OtherGamePlaying:
      reply.sendStatus(&PLAY_STATUS_OTHER_GAME_PLAYING, nullptr);
      return;
    case LaunchAnswer::DatabaseError:
      reply.sendStatus(&Ludor::STATUS_WORD_FAILED, &Ludor::LAUNCH_MESSAGE_DATABASE_ERROR);
      return;
    case LaunchAnswer::InvalidParameters:
      reply.sendStatus(&Ludor::STATUS_WORD_FAILED, &Ludor::LAUNCH_MESSAGE_INVALID);
      return;
    case LaunchAnswer::Failed:
      break;
  }
  reply.sendStatus(&Ludor::STATUS_WORD_FAILED, nullptr);
}

// The refusal's message for a play payload past a bound; empty when within them all.
std::string playRefusal(const OJSon& request) {
  auto game = request.getString(&Ludor::MEMBER_GAME_CODE);
  std::string message = FieldBounds::id(game.get(), "\"game_code\"", false);
  if (!message.empty()) return message;
  // The url names the game's manifest; every other text is a word or an id.
  request.root().forEachMember([&](std::string_view name, OJSonNode value) {
    if (!value.isString()) return true;
    bool url = name == "url";
    message = FieldBounds::bytes(value.bytes(), FieldBounds::memberName(name),
                                 url ? FieldBounds::kUrlMaxBytes : FieldBounds::kTextMaxBytes);
    return message.empty();
  });
  return message;
}

// Copies the array under root of a query's answer into object; nothing when it has none.
void putArray(OJSon* object, const OString* root, OJSon* answer) {
  if (answer == nullptr || !answer->selectKey(root)) return;
  object->putNode(root, answer);
  answer->selectParent();
}

}  // namespace

namespace GameRoutes {

namespace {

// Always the service's own idea of the user, never one from the request. A
// look-up that failed for a passing cause answers the request here, failed
// with the cause, and nothing more is sent: a game of the user's is never
// read or filed under another account.
std::unique_ptr<OString> userId(RouteCall& call) {
  OStatus failure;
  auto user = Tovhost::getUserId(&failure);
  if (!failure) {
    OString cause(std::string_view(failure.message()));
    call.reply.sendFailed(&cause);
    call.reply.finish();
  }
  return user;
}

// The channel code and id of the path past their bounds: failed, saying which (true then).
bool keyRefused(RouteCall& call) {
  std::string message = FieldBounds::id(&call.match.channel, "the channel code", true);
  const OString* value = &call.match.channel;
  bool hasId = call.match.route >= ROUTE_GAME_DATA && call.match.route <= ROUTE_UNINSTALL_FORCE;
  if (message.empty() && hasId) {
    message = FieldBounds::id(&call.match.id, call.match.route == ROUTE_ACK_EVENT ? "the event id" : "the game id",
                              false);
    value = &call.match.id;
  }
  if (message.empty()) return false;
  FieldBounds::refuse(call.reply, message, value->narrow());
  return true;
}

// The listener's game library; without one the route answers failed (true then).
bool noLibrary(RouteCall& call) {
  if (call.library != nullptr) return false;
  call.reply.sendFailed(nullptr);
  return true;
}

void handlePlay(RouteCall& call, bool force) {
  if (noLibrary(call)) return;
  auto user = userId(call);
  auto payload = call.readPayload(true);
  if (payload && call.request.getMethod() == HTTP_GET) {
    OLOG_AT(&LOG_HTTP, "SocketHandler::run", "GET DATA PARAMETER: %s", OLogText::clip(*payload));
  }
  if (isMissing(payload.get())) {
    call.reply.sendFailed(nullptr);
    return;
  }
  playGame(call.reply, *call.library, payload.get(), user.get(), &call.match.channel, force);
  // Plays are what makes a channel's history grow.
  call.library->pruneHistory(&call.match.channel);
}

void handleUninstall(RouteCall& call, bool force) {
  if (noLibrary(call)) return;
  auto user = userId(call);
  const OString* id = &call.match.id;
  if (!user || isMissing(id)) {
    call.reply.sendFailed(nullptr);
    return;
  }
  // Through the cancel: a download still running would write over the removed row.
  bool removed = call.library->cancelDownload(user.get(), id, &call.match.channel);
  // The form without /force says what happened; /force is accepted whatever it found.
  if (force || removed) {
    call.reply.sendStatus(&UNINSTALL_STATUS_ACCEPTED, nullptr);
  } else {
    call.reply.sendFailed(nullptr);
  }
  call.library->pruneHistory(&call.match.channel);
}

// "playing", "failed" and "played" of the user and channel into object.
void addPlayingMembers(OJSon* object, Ludor::GameLibrary& library, const OString* user, const OString* channel) {
  if (auto playing = library.store().playingGame(user, channel)) object->setString(&kPlaying, playing.get());
  auto failed = Ludor::getFailedPlayEvents(user, channel);
  putArray(object, &Ludor::ROOT_FAILED, failed.get());
  auto played = Ludor::getPlayedEvents(user, channel);
  putArray(object, &Ludor::ROOT_PLAYED, played.get());
}

}  // namespace

void installing(RouteCall& call) {
  if (keyRefused(call)) return;
  auto user = userId(call);
  auto events = user ? Ludor::getDownloadStatusEvents(user.get(), &call.match.channel) : nullptr;
  if (events && call.library) call.library->showWaits(events.get(), user.get(), &call.match.channel);
  sendDocumentOrFailed(call.reply, events.get());
}

void installed(RouteCall& call) {
  if (keyRefused(call)) return;
  if (noLibrary(call)) return;
  auto user = userId(call);
  auto codes = user ? call.library->store().installedGameCodes(user.get(), &call.match.channel) : nullptr;
  sendDocumentOrFailed(call.reply, codes.get());
}

void play(RouteCall& call) {
  if (!keyRefused(call)) handlePlay(call, false);
}

void playForce(RouteCall& call) {
  if (!keyRefused(call)) handlePlay(call, true);
}

void ackGame(RouteCall& call) {
  if (keyRefused(call)) return;
  auto user = userId(call);
  if (isMissing(&call.match.id)) {
    call.reply.sendFailed(nullptr);
    return;
  }
  Ludor::acknowledgeGameEvents(&call.match.id, user.get(), &call.match.channel);
  call.reply.sendSuccess();
}

void cancelDownload(RouteCall& call) {
  if (keyRefused(call)) return;
  if (noLibrary(call)) return;
  auto user = userId(call);
  const OString* id = &call.match.id;
  const OString* channel = &call.match.channel;
  if (!user || isMissing(id) || !call.library->cancelDownload(user.get(), id, channel)) {
    call.reply.sendFailed(nullptr);
    return;
  }
  Ludor::acknowledgeGameEvents(id, user.get(), channel);
  call.reply.sendSuccess();
  call.library->pruneHistory(channel);
}

void uninstall(RouteCall& call) {
  if (!keyRefused(call)) handleUninstall(call, false);
}

void uninstallForce(RouteCall& call) {
  if (!keyRefused(call)) handleUninstall(call, true);
}

void playGame(ReplyWriter& reply, Ludor::GameLibrary& library, const OString* payload, const OString* user,
              const OString* channel, bool force) {
  using namespace Ludor;
  auto request = OJSon::parse(payload);
  // Every request gets its one reply, also one that cannot be acted on.
  if (isMissing(user) || isMissing(channel) || !request) {
    reply.sendFailed(nullptr);
    return;
  }
  // Nothing of a payload past a bound is stored, not even its "started" event.
  if (std::string refusal = playRefusal(*request); !refusal.empty()) {
    FieldBounds::refuse(reply, refusal, payload->narrow());
    return;
  }
  auto game = request->getString(&MEMBER_GAME_CODE);
  switch (library.store().state(game.get(), user, channel)) {
    case GAME_STATE_DOWNLOADING:
    case GAME_STATE_INSTALLING:
      // A row whose download thread is gone is resumed by the play.
      if (library.resumeIfOrphaned(user, game.get(), channel, request.get())) {
        reply.sendStatus(&PLAY_STATUS_INSTALLING, nullptr);
      } else {
        reply.sendFailed(nullptr);
      }
      return;
    case GAME_STATE_DOWNLOAD_PAUSED_BY_SERVICE:
    case GAME_STATE_DOWNLOAD_PAUSED_BY_USER:
    case GAME_STATE_INSTALL_PAUSED_BY_SERVICE:
    case GAME_STATE_INSTALL_PAUSED_BY_USER:
      if (library.resumeDownload(user, game.get(), channel)) {
        reply.sendSuccess();
      } else {
        reply.sendFailed(nullptr);
      }
      return;
    case GAME_STATE_UNINSTALLING:
      reply.sendFailed(nullptr);
      return;
    case GAME_STATE_READY:
      if (library.store().playingGame(user, channel)) {
        if (!force) {
          reply.sendStatus(&PLAY_STATUS_OTHER_GAME_PLAYING, nullptr);
          return;
        }
        library.endGame(user, channel);
      }
      sendLaunchAnswer(reply, library.prepareToLaunchGame(request.get(), user, game.get(), channel));
      return;
    case GAME_STATE_PLAYING:
      reply.sendStatus(&PLAY_STATUS_ALREADY_PLAYING, nullptr);
      return;
    default:
      switch (library.startDownload(request, user, game.get(), channel)) {
        // A request that could not be queued is no download in progress.
        case DownloadAnswer::None:
        case DownloadAnswer::Failed:
          reply.sendFailed(nullptr);
          return;
        default:
          reply.sendStatus(&PLAY_STATUS_INSTALLING, nullptr);
          return;
      }
  }
}

void playing(RouteCall& call) {
  if (keyRefused(call)) return;
  if (noLibrary(call)) return;
  auto user = userId(call);
  const OString* channel = &call.match.channel;
  auto object = OJSon::createObject();
  addPlayingMembers(object.get(), *call.library, user.get(), channel);
  call.reply.sendResponse(object.get(), 200);
}

void statusUpdate(RouteCall& call) {
  if (keyRefused(call)) return;
  if (noLibrary(call)) return;
  auto user = userId(call);
  const OString* channel = &call.match.channel;
  if (user == nullptr) {
    call.reply.sendFailed(nullptr);
    return;
  }
  auto installed = call.library->store().installedGameCodes(user.get(), channel);
  auto installing = Ludor::getDownloadStatusEvents(user.get(), channel);
  if (!installed || !installing) {
    call.reply.sendFailed(nullptr);
    return;
  }
  call.library->showWaits(installing.get(), user.get(), channel);
  auto object = OJSon::createObject();
  object->putDocument(&Ludor::ROOT_INSTALLED, installed.get());
  object->putDocument(&Ludor::ROOT_INSTALLING, installing.get());
  addPlayingMembers(object.get(), *call.library, user.get(), channel);
  call.reply.sendResponse(object.get(), 200);
}

void gameData(RouteCall& call) {
  if (keyRefused(call)) return;
  if (noLibrary(call)) return;
  auto user = userId(call);
  const OString* game = &call.match.id;
  auto row = user && !isMissing(game) ? call.library->store().rowDocument(game, user.get(), &call.match.channel)
                                      : nullptr;
  // The row object itself, not the document around it.
  if (!row || !row->selectKey(&Ludor::ROOT_GAMES) || row->size() != 1 || !row->selectIndex(0)) {
    call.reply.sendFailed(nullptr);
    return;
  }
  call.reply.sendResponse(row.get(), 200);
}

void ackEvent(RouteCall& call) {
  if (keyRefused(call)) return;
  const OString* id = &call.match.id;
  if (isMissing(id)) {
    call.reply.sendFailed(nullptr);
    return;
  }
  long long event = -1;
  if (std::sscanf(id->narrow().c_str(), "%lld", &event) != 1) event = -1;
  Ludor::acknowledgeEvent(event, userId(call).get(), &call.match.channel);
  call.reply.sendSuccess();
}

}  // namespace GameRoutes
