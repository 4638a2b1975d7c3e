// ChannelManager: registered channels and the hosts their pages may call from.
#ifndef TOV_TOVEXE_CHANNELMANAGER_H
#define TOV_TOVEXE_CHANNELMANAGER_H

#include <memory>
#include <string>

#include "corelib/ostring.h"
#include "formatlib/ojson.h"

class Database;

inline constexpr OString CHANNEL_KEY_CODE{u"channelCode"};
inline constexpr OString CHANNEL_KEY_LEGACY_CODE{u"legacyCode"};
inline constexpr OString CHANNEL_KEY_ONLINE_PING{u"onlinePing"};
inline constexpr OString CHANNEL_KEY_DOMAINS{u"allowedSourceDomains"};

inline constexpr OString SQL_CREATE_CHANNELS{
    u"CREATE TABLE channels (ID INTEGER PRIMARY KEY AUTOINCREMENT, STATUS TEXT NOT NULL, CODE TEXT NOT NULL, "
    u"LEGACYCODE TEXT, PINGURL TEXT, LAUNCHURL TEXT, ICONURL TEXT, OFFLINEDOWNLOADURL TEXT, LASTUPDATED DATETIME, "
    u"CREATED DATETIME DEFAULT CURRENT_TIMESTAMP)"};
inline constexpr OString SQL_CREATE_DOMAINS{
    u"CREATE TABLE domains (ID INTEGER PRIMARY KEY AUTOINCREMENT, CODE TEXT NOT NULL, DOMAIN TEXT NOT NULL)"};
inline constexpr OString TABLE_CHANNELS{u"channels"};
inline constexpr OString TABLE_DOMAINS{u"domains"};

namespace ChannelManager {

enum class RegisterResult { kRegistered, kFailed, kNotAuthorized };

// Creates the tables that are missing.
void createTables(Database* db);
// Deletes the channels and domains whose code is out of bounds (empty, over
// 64 characters or outside the routes' set), as earlier versions stored
// them; one log line says how many.
void removeCodesOverBounds(Database* db);
// Registers the channel of a /initialise payload, only for a page of a
// trusted channel origin, keeping only the allowed domains that are trusted
// channel origins, each with its scheme, host and port (a bare host takes
// the registering page's scheme). Domains already stored for the code are
// replaced only when the page's origin is one of them. All or nothing: a
// failure leaves no row behind. A registration past a bound (see
// FieldBounds), or whose domain list names no channel host, is kFailed with
// why in *message.
RegisterResult registerChannel(Database* db, const OString* payload, const OString* origin,
                               std::string* message = nullptr);
bool createChannel(Database* db, const OJSon& registration);
bool channelExists(Database* db, const OString* code);
// True when the origin (scheme, host and port, compared whole) is registered for the channel.
bool isOriginRegistered(Database* db, const OString* code, const OString* origin);
// True when the origin is registered for any channel.
bool isOriginRegisteredAnywhere(Database* db, const OString* origin);
// True when the host, without a port, is longer than one of settings.json's
// "channel_host_suffixes" and ends with it (any letter case). Read at each
// call, so narrowing the list takes effect at once.
bool isChannelHost(const OString* host);
// A trusted channel origin: an https Origin (http too when settings.json's
// "allow_http_channel_pages" is true, for fixtures and trials) whose host is
// a channel host.
bool isTrustedOrigin(const OString* origin);
// The origin's form as stored and compared: "scheme://host[:port]", the
// scheme and host in small letters, the scheme's default port left out; null when
// the text is no origin (userinfo, a path, a bad port, a host that is no host name). A text
// without "://" is a bare host[:port] and takes defaultScheme.
std::unique_ptr<OString> canonicalOrigin(const OString* text, const char* defaultScheme = nullptr);
// The host part of an Origin value: after the first "//" up to the next '/',
// or from index 1 when there is no "//". A port stays part of the host.
std::unique_ptr<OString> hostOfOrigin(const OString* origin);

}  // namespace ChannelManager

#endif  // TOV_TOVEXE_CHANNELMANAGER_H
