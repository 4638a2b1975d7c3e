/*
 * Keeps channels and the domains allowed for each in two database tables, and registers a channel
 * from a JSON payload. registerChannel parses the payload and asks channelExists, then gathers the
 * listed domains. It refuses a new list for an existing channel whose stored domains do not
 * include the caller's host (isDomainAllowed). Otherwise it inserts the channel row through
 * createChannel when the channel is new, and rewrites its domain rows.
 */
#include "tovexe/src/channelmanager.h"

#include "corelib/ologger.h"
#include "tovexe/src/database.h"

namespace {

constexpr OString kSqlChannelByCode{u"SELECT CODE, STATUS FROM channels WHERE CODE = ?"};
constexpr OString kSqlInsertChannel{u"INSERT INTO channels (STATUS, CODE, LEGACYCODE, PINGURL) VALUES (?, ?, ?, ?)"};
constexpr OString kSqlDeleteDomains{u"DELETE FROM domains WHERE CODE = ?"};
constexpr OString kSqlInsertDomain{u"INSERT INTO domains (CODE, DOMAIN) VALUES (?, ?)"};
constexpr OString kSqlDomainMatch{u"SELECT ID FROM domains WHERE CODE = ? AND DOMAIN = ?"};
constexpr OString kSqlDomainCount{u"SELECT ID FROM domains WHERE CODE = ?"};
constexpr OString kStatusActive{u"active"};

// When getString gives nothing, the field reads as an empty OString, so a payload without a code
// goes on under the empty code.
OString member(const OJSon& doc, const OString* key) {
  auto value = doc.getString(key);
  return value ? *value : OString();
}

}  // namespace

namespace ChannelManager {

void createTables(Database* db) {
  if (db == nullptr) return;
  db->createTableIfMissing(&TABLE_CHANNELS, &SQL_CREATE_CHANNELS);
  db->createTableIfMissing(&TABLE_DOMAINS, &SQL_CREATE_DOMAINS);
}

bool channelExists(Database* db, const OString* code) {
  if (db == nullptr || code == nullptr) return false;
  return db->executeCountResults(&kSqlChannelByCode, {code}) > 0;
}

bool createChannel(Database* db, const OJSon& registration) {
  if (db == nullptr) return false;
  OString code = member(registration, &CHANNEL_KEY_CODE);
  OString legacy = member(registration, &CHANNEL_KEY_LEGACY_CODE);
  OString ping = member(registration, &CHANNEL_KEY_ONLINE_PING);
  return db->execute(&kSqlInsertChannel, {kStatusActive, code, legacy, ping});
}

bool isDomainAllowed(Database* db, const OString* code, const OString* host) {
  // An empty host never matches, so a caller without one is refused wherever this is asked.
  if (db == nullptr || code == nullptr || host == nullptr || host->isEmpty()) return false;
  return db->executeCountResults(&kSqlDomainMatch, {code, host}) > 0;
}

std::unique_ptr<OString> hostOfOrigin(const OString* origin) {
  if (origin == nullptr || origin->isEmpty()) return nullptr;
  static constexpr OString kSchemeEnd{u"//"};
  int slashes = origin->indexOf(&kSchemeEnd, 0);
  int start = slashes >= 0 ? slashes + 2 : 1;
  int end = origin->indexOfChar(u'/', start);
  auto host = origin->substring(start, end);
  return host ? std::move(host) : std::make_unique<OString>();
}

RegisterResult registerChannel(Database* db, const OString* payload, const OString* originHost) {
  if (db == nullptr || payload == nullptr || payload->isEmpty()) return RegisterResult::kFailed;
  auto doc = OJSon::parse(payload);
  if (!doc) return RegisterResult::kFailed;
  OString code = member(*doc, &CHANNEL_KEY_CODE);
  bool exists = channelExists(db, &code);

  std::vector<OString> domains;
  bool hasDomainList = false;
  if (doc->selectKey(&CHANNEL_KEY_DOMAINS)) {
    // The count is that of the selected list; an empty list leaves hasDomainList false, so the
    // stored domains are kept.
    uint32_t count = doc->size();
    hasDomainList = count > 0;
    for (uint32_t i = 0; i < count; ++i) {
      auto domain = doc->getStringAt(i);
      // Texts of three characters or fewer are dropped without a word, yet a list of only such
      // texts still sets hasDomainList and clears the stored domains.
      if (domain && domain->length() > 3) domains.push_back(*domain);
    }
    // Done before createChannel reads the top-level keys from the same document.
    doc->selectParent();
  }
  // Only a page already trusted for the channel may replace its hosts.
  if (exists && hasDomainList && db->executeCountResults(&kSqlDomainCount, {code}) > 0 &&
      !isDomainAllowed(db, &code, originHost)) {
    OLOG_AT(nullptr, "ChannelManager::registerChannel", "Channel registration refused for [%s] from [%s]", code,
            originHost);
    return RegisterResult::kNotAuthorized;
  }

  bool ok = true;  // success is reported only when every statement ran
  // An existing channel row is left as it is; only its domains can change below.
  if (exists) {
    OLOG_AT(nullptr, "ChannelManager::registerChannel", "Channel already exists [%s]", code);
  } else {
    OLOG_AT(nullptr, "ChannelManager::registerChannel", "Creating Channel  [%s]", code);
    ok = createChannel(db, *doc);
    OLOG_AT(nullptr, "ChannelManager::registerChannel", "Creating Channel for url [%s] Created", code);
    OLOG_AT(nullptr, "ChannelManager::registerChannel", "Creating Channel for url [%s] Updating", code);
  }
  if (hasDomainList) {
    // execute comes first in each && so every statement still runs after an earlier failure, and
    // ok only remembers that one failed. The delete followed by the inserts replaces the whole
    // list.
    ok = db->execute(&kSqlDeleteDomains, {code}) && ok;
    for (const OString& domain : domains) ok = db->execute(&kSqlInsertDomain, {code, domain}) && ok;
  }
  return ok ? RegisterResult::kRegistered : RegisterResult::kFailed;
}

}  // namespace ChannelManager
