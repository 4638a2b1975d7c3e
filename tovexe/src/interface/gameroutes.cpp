#include "tovexe/src/interface/gameroutes.h"

#include <cstdio>

#include "corelib/ologger.h"
#include "tovexe/src/library/ludordownloads.h"
#include "tovexe/src/library/ludorevents.h"
#include "tovexe/src/library/ludorgames.h"
#include "tovexe/src/library/ludorlaunch.h"
#include "tovexe/src/library/ludoruninstall.h"
#include "tovexe/src/process/machineinfo.h"
#include "tovexe/src/interface/sockethandler.h"
#include "tovexe/src/process/tovhoststate.h"

using Ludor::isMissing;

namespace {

constexpr OString kPlaying{u"playing"};

void sendDocumentOrFailed(SocketHandler& handler, OJSon* document) {
  if (document != nullptr) {
    handler.sendResponse(document, 200);
  } else {
    handler.sendFailed(nullptr);
  }
}

// Copies the array under root of a query's answer into object; nothing when it has none.
void putArray(OJSon* object, const OString* root, OJSon* answer) {
  if (answer == nullptr || !answer->selectKey(root)) return;
  object->putNode(root, answer);
  answer->selectParent();
}

}  // namespace

void GameRoutes::handle(SocketHandler& handler, const RouteMatch& match) {
  const OString* channel = &match.channel;
  const OString* id = &match.id;
  // Always the service's own idea of the user, never one from the request.
  auto user = Tovhost::getUserId();
  switch (match.route) {
    case ROUTE_ACK_EVENT:
      handleAckEvent(handler, id, user.get(), channel);
      return;
    case ROUTE_INSTALLING: {
      auto events = user ? Ludor::getDownloadStatusEvents(user.get(), channel) : nullptr;
      sendDocumentOrFailed(handler, events.get());
      return;
    }
    case ROUTE_INSTALLED: {
      auto installed = user ? Ludor::getInstalledGameCodes(user.get(), channel) : nullptr;
      sendDocumentOrFailed(handler, installed.get());
      return;
    }
    case ROUTE_PLAY:
    case ROUTE_PLAY_FORCE:
      handlePlay(handler, user.get(), channel, match.route == ROUTE_PLAY_FORCE);
      return;
    case ROUTE_PLAYING:
      handlePlaying(handler, user.get(), channel);
      return;
    case ROUTE_STATUS_UPDATE:
      handleStatusUpdate(handler, user.get(), channel);
      return;
    case ROUTE_GAME_DATA:
      handleGameData(handler, user.get(), channel, id);
      return;
    case ROUTE_ACK_SUCCESS:
    case ROUTE_ACK_FAILURE:
      if (isMissing(id)) {
        handler.sendFailed(nullptr);
        return;
      }
      Ludor::acknowledgeGameEvents(id, user.get(), channel);
      handler.sendSuccess();
      return;
    case ROUTE_CANCEL_DOWNLOAD:
      if (!user || isMissing(id) || !Ludor::cancelDownload(user.get(), id, channel)) {
        handler.sendFailed(nullptr);
        return;
      }
      Ludor::acknowledgeGameEvents(id, user.get(), channel);
      handler.sendSuccess();
      return;
    case ROUTE_UNINSTALL:
    case ROUTE_UNINSTALL_FORCE: {
      if (!user || isMissing(id)) {
        handler.sendFailed(nullptr);
        return;
      }
      // Through the cancel: a download still running would write over the removed row.
      Ludor::cancelDownload(user.get(), id, channel);
      // The form without /force answers failed whatever the uninstall did.
      if (match.route == ROUTE_UNINSTALL_FORCE) {
        handler.sendStatus(&UNINSTALL_STATUS_ACCEPTED, nullptr);
      } else {
        handler.sendFailed(nullptr);
      }
      return;
    }
    default:
      handler.sendNotFound();
      return;
  }
}

void GameRoutes::handlePlay(SocketHandler& handler, const OString* user, const OString* channel, bool force) {
  auto payload = handler.readPayload(true);
  const OHttpRequestStream* request = handler.request();
  if (payload && request != nullptr && request->getMethod() == HTTP_GET) {
    OLOG_AT(&LOG_HTTP, "SocketHandler::run", "GET DATA PARAMETER: %s", payload);
  }
  if (isMissing(payload.get())) {
    handler.sendFailed(nullptr);
    return;
  }
  playGame(handler, payload.get(), user, channel, force);
}

void GameRoutes::playGame(SocketHandler& handler, const OString* payload, const OString* user,
                          const OString* channel, bool force) {
  using namespace Ludor;
  auto request = OJSon::parse(payload);
  // Every request gets its one reply, also one that cannot be acted on.
  if (isMissing(user) || isMissing(channel) || !request) {
    handler.sendFailed(nullptr);
    return;
  }
  auto game = request->getString(&MEMBER_GAME_CODE);
  if (!isSafeGameId(game.get())) {
    OLOG(&LOG_MAIN, "Refusing to play game [%s]: its id cannot name a folder", game);
    handler.sendFailed(nullptr);
    return;
  }
  int state = getGameState(user, game.get(), channel);
  switch (state) {
    case GAME_STATE_DOWNLOADING:
    case GAME_STATE_INSTALLING:
      handler.sendStatus(&PLAY_STATUS_INSTALLING, nullptr);
      return;
    case GAME_STATE_DOWNLOAD_PAUSED_BY_SERVICE:
    case GAME_STATE_DOWNLOAD_PAUSED_BY_USER:
    case GAME_STATE_INSTALL_PAUSED_BY_SERVICE:
    case GAME_STATE_INSTALL_PAUSED_BY_USER:
      if (resumeDownload(user, game.get(), channel)) {
        handler.sendSuccess();
      } else {
        handler.sendFailed(nullptr);
      }
      return;
    case GAME_STATE_UNINSTALLING:
      handler.sendFailed(nullptr);
      return;
    case GAME_STATE_READY: {
      if (getPlayingGame(user, channel)) {
        if (!force) {
          handler.sendStatus(&PLAY_STATUS_OTHER_GAME_PLAYING, nullptr);
          return;
        }
        endGame(user, channel);
      }
      auto launched = prepareToLaunchGame(request.get(), user, game.get(), channel);
      auto status = launched->getString(&MEMBER_STATUS);
      auto message = launched->getString(&MEMBER_MESSAGE);
      handler.sendStatus(status->equalsIgnoreCase(&STATUS_WORD_SUCCESS) ? &PLAY_STATUS_PLAYING : &STATUS_WORD_FAILED,
                         message.get());
      return;
    }
    case GAME_STATE_PLAYING:
      handler.sendStatus(&PLAY_STATUS_ALREADY_PLAYING, nullptr);
      return;
    default: {
      auto answer = startDownload(std::move(request), user, game.get(), channel);
      auto status = answer->getString(&MEMBER_STATUS);
      // A request that could not be queued is no download in progress.
      if (status->isEmpty() || status->equals(&STATUS_WORD_FAILED)) {
        handler.sendFailed(nullptr);
      } else {
        handler.sendStatus(&PLAY_STATUS_INSTALLING, nullptr);
      }
      return;
    }
  }
}

void GameRoutes::addPlayingMembers(OJSon* object, const OString* user, const OString* channel) {
  if (auto playing = Ludor::getPlayingGame(user, channel)) object->setString(&kPlaying, playing.get());
  auto failed = Ludor::getFailedPlayEvents(user, channel);
  putArray(object, &Ludor::ROOT_FAILED, failed.get());
  auto played = Ludor::getPlayedEvents(user, channel);
  putArray(object, &Ludor::ROOT_PLAYED, played.get());
}

void GameRoutes::handlePlaying(SocketHandler& handler, const OString* user, const OString* channel) {
  auto object = OJSon::createObject();
  addPlayingMembers(object.get(), user, channel);
  handler.sendResponse(object.get(), 200);
}

void GameRoutes::handleStatusUpdate(SocketHandler& handler, const OString* user, const OString* channel) {
  if (user == nullptr) {
    handler.sendFailed(nullptr);
    return;
  }
  auto installed = Ludor::getInstalledGameCodes(user, channel);
  auto installing = Ludor::getDownloadStatusEvents(user, channel);
  if (!installed || !installing) {
    handler.sendFailed(nullptr);
    return;
  }
  auto object = OJSon::createObject();
  object->putDocument(&Ludor::ROOT_INSTALLED, installed.get());
  object->putDocument(&Ludor::ROOT_INSTALLING, installing.get());
  addPlayingMembers(object.get(), user, channel);
  handler.sendResponse(object.get(), 200);
}

void GameRoutes::handleGameData(SocketHandler& handler, const OString* user, const OString* channel,
                                const OString* game) {
  auto row = user && !isMissing(game) ? Ludor::getGameRow(game, user, channel) : nullptr;
  // The row object itself, not the document around it.
  if (!row || !row->selectKey(&Ludor::ROOT_GAMES) || row->size() != 1 || !row->selectIndex(0)) {
    handler.sendFailed(nullptr);
    return;
  }
  handler.sendResponse(row.get(), 200);
}

void GameRoutes::handleAckEvent(SocketHandler& handler, const OString* id, const OString* user,
                                const OString* channel) {
  if (isMissing(id)) {
    handler.sendFailed(nullptr);
    return;
  }
  long long event = -1;
  if (std::sscanf(id->narrow().c_str(), "%lld", &event) != 1) event = -1;
  Ludor::acknowledgeEvent(event, user, channel);
  handler.sendSuccess();
}
