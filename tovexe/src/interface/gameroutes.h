// GameRoutes: the channel pages' game routes of the local interface. Each
// runs after the access policy found the Origin registered for the channel;
// it takes the service's own user id, asks the game library and sends
// exactly one reply.
#ifndef TOV_TOVEXE_GAMEROUTES_H
#define TOV_TOVEXE_GAMEROUTES_H

#include "corelib/ostring.h"
#include "tovexe/src/interface/replywriter.h"
#include "tovexe/src/interface/routehandlers.h"

inline constexpr OString PLAY_STATUS_INSTALLING{u"installing"};
inline constexpr OString PLAY_STATUS_PLAYING{u"playing"};
inline constexpr OString PLAY_STATUS_ALREADY_PLAYING{u"already_playing"};
inline constexpr OString PLAY_STATUS_OTHER_GAME_PLAYING{u"other_game_already_playing"};
inline constexpr OString UNINSTALL_STATUS_ACCEPTED{u"accepted"};

namespace Ludor {
class GameLibrary;
}

namespace GameRoutes {

void installing(RouteCall& call);
void installed(RouteCall& call);
void play(RouteCall& call);
void playForce(RouteCall& call);
void playing(RouteCall& call);
void statusUpdate(RouteCall& call);
void gameData(RouteCall& call);
// ack_success and ack_failure alike: every event of the game.
void ackGame(RouteCall& call);
void ackEvent(RouteCall& call);
void cancelDownload(RouteCall& call);
void uninstall(RouteCall& call);
void uninstallForce(RouteCall& call);

// The play decision for one payload; the reply is sent through reply.
void playGame(ReplyWriter& reply, Ludor::GameLibrary& library, const OString* payload, const OString* user,
              const OString* channel, bool force);

}  // namespace GameRoutes

#endif  // TOV_TOVEXE_GAMEROUTES_H
