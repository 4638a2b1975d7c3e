// ChannelManager: registered channels and the hosts their pages may call from.
#ifndef TOV_TOVEXE_CHANNELMANAGER_H
#define TOV_TOVEXE_CHANNELMANAGER_H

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
// Registers the channel of a /initialise payload. An existing channel with
// stored domains is changed only when originHost is one of them.
RegisterResult registerChannel(Database* db, const OString* payload, const OString* originHost);
bool createChannel(Database* db, const OJSon& registration);
bool channelExists(Database* db, const OString* code);
// True when the host is registered for the channel.
bool isDomainAllowed(Database* db, const OString* code, const OString* host);
// The host part of an Origin value: after the first "//" up to the next '/',
// or from index 1 when there is no "//". A port stays part of the host.
std::unique_ptr<OString> hostOfOrigin(const OString* origin);

}  // namespace ChannelManager

#endif  // TOV_TOVEXE_CHANNELMANAGER_H
