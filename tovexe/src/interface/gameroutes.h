// GameRoutes: the channel pages' game routes (16 to 28) of the local
// interface. Called after the origin check; each route takes the service's
// own user id, asks the game library and sends exactly one reply.
#ifndef TOV_TOVEXE_GAMEROUTES_H
#define TOV_TOVEXE_GAMEROUTES_H

#include <memory>

#include "corelib/ostring.h"
#include "formatlib/ojson.h"
#include "tovexe/src/interface/routepatterns.h"

class SocketHandler;

inline constexpr OString PLAY_STATUS_INSTALLING{u"installing"};
inline constexpr OString PLAY_STATUS_PLAYING{u"playing"};
inline constexpr OString PLAY_STATUS_ALREADY_PLAYING{u"already_playing"};
inline constexpr OString PLAY_STATUS_OTHER_GAME_PLAYING{u"other_game_already_playing"};
inline constexpr OString UNINSTALL_STATUS_ACCEPTED{u"accepted"};

class GameRoutes {
 public:
  static void handle(SocketHandler& handler, const RouteMatch& match);

  // The play decision for one payload; the reply is sent through the handler.
  static void playGame(SocketHandler& handler, const OString* payload, const OString* user, const OString* channel,
                       bool force);

 private:
  static void handlePlay(SocketHandler& handler, const OString* user, const OString* channel, bool force);
  // "playing", "failed" and "played" of the user and channel into object.
  static void addPlayingMembers(OJSon* object, const OString* user, const OString* channel);
  static void handlePlaying(SocketHandler& handler, const OString* user, const OString* channel);
  static void handleStatusUpdate(SocketHandler& handler, const OString* user, const OString* channel);
  static void handleGameData(SocketHandler& handler, const OString* user, const OString* channel,
                             const OString* game);
  static void handleAckEvent(SocketHandler& handler, const OString* id, const OString* user,
                             const OString* channel);
};

#endif  // TOV_TOVEXE_GAMEROUTES_H
