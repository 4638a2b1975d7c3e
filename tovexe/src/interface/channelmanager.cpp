#include "tovexe/src/interface/channelmanager.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "platformlib/oplatformsettings.h"
#include "tovexe/src/interface/fieldbounds.h"
#include "tovexe/src/library/ludorgames.h"
#include "tovexe/src/process/database.h"

namespace {

constexpr OString kSqlChannelByCode{u"SELECT CODE, STATUS FROM channels WHERE CODE = ?"};
constexpr OString kSqlInsertChannel{u"INSERT INTO channels (STATUS, CODE, LEGACYCODE, PINGURL) VALUES (?, ?, ?, ?)"};
constexpr OString kSqlDeleteDomains{u"DELETE FROM domains WHERE CODE = ?"};
constexpr OString kSqlInsertDomain{u"INSERT INTO domains (CODE, DOMAIN) VALUES (?, ?)"};
// A row stored before domains kept their scheme holds host[:port] alone: it
// stands for the https page of that host.
// Rows stored before hosts were kept in small letters are read in small letters.
constexpr OString kSqlDomainMatch{
    u"SELECT ID FROM domains WHERE CODE = ? AND (lower(DOMAIN) = ? OR lower(DOMAIN) = ?)"};
// Any row for the code means the channel already has a list, which only one of its own origins may
// replace.
constexpr OString kSqlDomainCount{u"SELECT ID FROM domains WHERE CODE = ?"};
// Matched against both forms from storedForms, whatever the channel.
constexpr OString kSqlHostRegistered{u"SELECT ID FROM domains WHERE lower(DOMAIN) = ? OR lower(DOMAIN) = ?"};
constexpr const char* kSuffixesKey = "channel_host_suffixes";
constexpr const char* kAllowHttpKey = "allow_http_channel_pages";
const std::vector<std::string> kDefaultSuffixes = {".kelo.example"};
constexpr OString kStatusActive{u"active"};

// When getString gives nothing, the field reads as an empty OString, so a missing channelCode
// reaches FieldBounds::id as an empty code.
OString member(const OJSon& doc, const OString* key) {
  auto value = doc.getString(key);
  return value ? *value : OString();
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The host name of "name[:port]".
std::string withoutPort(const std::string& host) {
  // Only the last colon counts, and only with a non-empty run of digits after it:
  // "a.kelo.example:8443" gives "a.kelo.example", while "a.kelo.example:" and "a:b" come back
  // whole.
  size_t colon = host.rfind(':');
  if (colon == std::string::npos || colon + 1 == host.size()) return host;
  for (size_t i = colon + 1; i < host.size(); ++i) {
    if (host[i] < '0' || host[i] > '9') return host;
  }
  return host.substr(0, colon);
}

// The canonical origin and the form a row of old stored for it (or the
// canonical origin again, which then adds nothing).
bool storedForms(const OString* origin, OString* canonical, OString* legacy) {
  auto text = ChannelManager::canonicalOrigin(origin);
  if (!text) return false;
  *canonical = *text;
  std::string narrow = text->narrow();
  static const std::string kHttps = "https://";
  *legacy = narrow.rfind(kHttps, 0) == 0 ? OString(std::string_view(narrow).substr(kHttps.size())) : *text;
  return true;
}

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A host name: at most 253 characters, in labels of 1 to 63.
bool isHostName(const std::string& host) {
  constexpr size_t kHostMax = 253, kLabelMax = 63;
  if (host.size() > kHostMax) return false;
  // label counts the characters since the last dot. A leading dot, two dots in a row or a trailing
  // dot finds it at 0 and fails, so "x.kelo.example" passes while "x..kelo" and "kelo." do not.
  // Colons and brackets fail isHostChar, so IPv6 literals are no host.
  size_t label = 0;
  for (char c : host) {
    if (!isHostChar(c)) return false;  // a path, userinfo, a query: no origin
    if (c != '.') {
      if (++label > kLabelMax) return false;
      continue;
    }
    if (label == 0) return false;
    label = 0;
  }
  return label > 0;
}

}  // namespace

namespace ChannelManager {

std::unique_ptr<OString> canonicalOrigin(const OString* text, const char* defaultScheme) {
  if (text == nullptr || text->isEmpty()) return nullptr;
  std::string value = text->narrow();
  std::string scheme;
  // Only the first "://" splits the scheme from the rest. Without one, the text is a bare host
  // that needs defaultScheme, and with none given it is no origin.
  size_t mark = value.find("://");
  if (mark != std::string::npos) {
    scheme = lowered(value.substr(0, mark));
    value = value.substr(mark + 3);
  } else if (defaultScheme != nullptr) {
    scheme = defaultScheme;
  } else {
    return nullptr;
  }
  if (scheme != "https" && scheme != "http") return nullptr;
  // A single trailing '/' is dropped; any other '/' stays in the host and isHostName refuses it.
  if (!value.empty() && value.back() == '/') value.pop_back();
  std::string host = value, port;
  // The first colon splits host from port, so userinfo such as "u:p@h" leaves a port with
  // non-digits and is refused.
  size_t colon = value.find(':');
  if (colon != std::string::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    // At most five digits keeps std::stol within range. The number is then checked against
    // 1..65535 and written back without leading zeros, so "08080" becomes "8080".
    if (port.empty() || port.size() > 5) return nullptr;
    for (char c : port) {
      if (c < '0' || c > '9') return nullptr;
    }
    long number = std::stol(port);
    if (number < 1 || number > 65535) return nullptr;
    port = std::to_string(number);
    if ((scheme == "https" && number == 443) || (scheme == "http" && number == 80)) port.clear();
  }
  // Browsers send hosts in small letters: they are kept and compared so.
  host = lowered(host);
  if (!isHostName(host)) return nullptr;
  std::string result = scheme + "://" + host + (port.empty() ? "" : ":" + port);
  return std::make_unique<OString>(std::string_view(result));
}

bool isTrustedOrigin(const OString* origin) {
  auto canonical = canonicalOrigin(origin);
  if (!canonical) return false;
  std::string text = canonical->narrow();
  // The canonical text is tested, so the scheme is already in small letters and only https or http
  // can reach here.
  bool https = text.rfind("https://", 0) == 0;
  if (!https && !OPlatformSettings::load()->flag(kAllowHttpKey, false)) return false;
  // A canonical origin holds no path, so hostOfOrigin gives host[:port]; isChannelHost drops the
  // port itself.
  auto host = hostOfOrigin(canonical.get());
  return isChannelHost(host.get());
}

bool isChannelHost(const OString* host) {
  if (host == nullptr || host->isEmpty()) return false;
  // The name must be strictly longer than the suffix: with ".kelo.example", "a.kelo.example"
  // matches but "kelo.example" does not.
  std::string name = lowered(withoutPort(host->narrow()));
  for (const std::string& entry : OPlatformSettings::load()->textList(kSuffixesKey, kDefaultSuffixes)) {
    // Without its leading dot a suffix would also match the end of a longer name.
    if (entry.size() < 2 || entry[0] != '.') continue;
    std::string suffix = lowered(entry);
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

bool isOriginRegisteredAnywhere(Database* db, const OString* origin) {
  OString canonical, legacy;
  if (db == nullptr || !storedForms(origin, &canonical, &legacy)) return false;
  return db->executeCountResults(&kSqlHostRegistered, {canonical, legacy}) > 0;
}

void createTables(Database* db) {
  if (db == nullptr) return;
  db->createTableIfMissing(&TABLE_CHANNELS, &SQL_CREATE_CHANNELS);
  db->createTableIfMissing(&TABLE_DOMAINS, &SQL_CREATE_DOMAINS);
}

void removeCodesOverBounds(Database* db) {
  if (db == nullptr) return;
// A code is out of bounds when its length lies outside 1 to 64, or when GLOB finds any character
// other than letters, digits, '.', '_' and '-'.
#define TOV_CODE_OVER_BOUNDS u" WHERE length(CODE) NOT BETWEEN 1 AND 64 OR CODE GLOB '*[^A-Za-z0-9._-]*'"
  static constexpr OString kDeleteChannels{u"DELETE FROM channels" TOV_CODE_OVER_BOUNDS};
  static constexpr OString kDeleteDomains{u"DELETE FROM domains" TOV_CODE_OVER_BOUNDS};
#undef TOV_CODE_OVER_BOUNDS
  int64_t channels = 0, domains = 0;
  // Both deletes run in one transaction; a negative change count from either is taken as failure,
  // and the lambda returns false.
  bool done = db->transaction([&] {
    channels = db->executeChanges(&kDeleteChannels);
    domains = db->executeChanges(&kDeleteDomains);
    return channels >= 0 && domains >= 0;
  });
  if (!done || channels + domains == 0) return;
  OLOG(nullptr,
       "Removed %l channels and %l of their domains whose code is out of bounds (empty, over %d characters or "
       "other characters), as an earlier version stored them",
       channels, domains, static_cast<int>(Ludor::ID_MAX_CHARS));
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

bool isOriginRegistered(Database* db, const OString* code, const OString* origin) {
  OString canonical, legacy;
  if (db == nullptr || code == nullptr || !storedForms(origin, &canonical, &legacy)) return false;
  // CODE must match exactly, while DOMAIN is lowered before it is compared with the canonical and
  // the legacy form.
  return db->executeCountResults(&kSqlDomainMatch, {code, canonical, legacy}) > 0;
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

namespace {

// The refusal's message for a registration past a bound; empty when within them all.
std::string registrationRefusal(OJSon& doc) {
  OString code = member(doc, &CHANNEL_KEY_CODE);
  // Checks run in order, and the first failing one sets the message: code, legacyCode, onlinePing,
  // the number of domains, then each domain.
  std::string message = FieldBounds::id(&code, "\"channelCode\"", true);
  if (message.empty()) {
    message = FieldBounds::bytes(member(doc, &CHANNEL_KEY_LEGACY_CODE).narrow(), "\"legacyCode\"",
                                 FieldBounds::kTextMaxBytes);
  }
  if (message.empty()) {
    message = FieldBounds::bytes(member(doc, &CHANNEL_KEY_ONLINE_PING).narrow(), "\"onlinePing\"",
                                 FieldBounds::kUrlMaxBytes);
  }
  // With a message already set, selectKey is not called. When it succeeds, every path below
  // reaches selectParent, so the caller gets the document back at its top.
  if (!message.empty() || !doc.selectKey(&CHANNEL_KEY_DOMAINS)) return message;
  uint32_t count = doc.size();
  if (count > FieldBounds::kDomainsMax) {
    message = "\"allowedSourceDomains\" must list at most " + std::to_string(FieldBounds::kDomainsMax) + " domains";
  }
  // A list longer than the limit already has a message, so its elements are not checked.
  for (uint32_t i = 0; i < count && message.empty(); ++i) {
    auto domain = doc.getStringAt(i);
    // The shortest texts were never hosts: passed over, as they always were.
    if (!domain || domain->length() <= 3) continue;
    // "https" here only lets bare hosts be parsed; the scheme they are stored with is chosen in
    // registerChannel.
    if (!canonicalOrigin(domain.get(), "https")) {
      message = "\"allowedSourceDomains\" element " + std::to_string(i) +
                " must be an origin: [scheme://]host[:port], the host at most 253 characters";
    }
  }
  doc.selectParent();
  return message;
}

}  // namespace

RegisterResult registerChannel(Database* db, const OString* payload, const OString* origin, std::string* message) {
  if (db == nullptr || payload == nullptr || payload->isEmpty()) return RegisterResult::kFailed;
  auto doc = OJSon::parse(payload);
  if (!doc) return RegisterResult::kFailed;
  OString code = member(*doc, &CHANNEL_KEY_CODE);
  // Trust is judged before the bounds, so an untrusted page gets kNotAuthorized and no message
  // about its fields.
  if (!isTrustedOrigin(origin)) {
    OLOG_FAILURE_AT(nullptr, "ChannelManager::registerChannel", "Channel registration refused for [%s] from [%s]",
                    OLogText::clip(code), origin ? OLogText::clip(*origin) : OString());
    return RegisterResult::kNotAuthorized;
  }
  // Past a bound nothing is stored, and the page is told which.
  if (std::string refusal = registrationRefusal(*doc); !refusal.empty()) {
    OLOG_FAILURE_AT(nullptr, "ChannelManager::registerChannel", "Channel registration refused for [%s]: %s",
                    OLogText::clip(code), refusal.c_str());
    if (message != nullptr) *message = refusal;
    return RegisterResult::kFailed;
  }
  // A bare host in the list is a page of the registering page's scheme.
  std::string pageScheme = canonicalOrigin(origin)->narrow();
  pageScheme = pageScheme.substr(0, pageScheme.find(':'));

  std::vector<OString> domains;
  bool hasDomainList = false;
  if (doc->selectKey(&CHANNEL_KEY_DOMAINS)) {
    uint32_t count = doc->size();
    hasDomainList = count > 0;
    for (uint32_t i = 0; i < count; ++i) {
      auto domain = doc->getStringAt(i);
      // The same short texts that registrationRefusal passed over are skipped here too.
      if (!domain || domain->length() <= 3) continue;
      auto stored = canonicalOrigin(domain.get(), pageScheme.c_str());
      // Domains under no channel suffix are dropped without a message, unless none is left.
      if (stored && isTrustedOrigin(stored.get())) domains.push_back(*stored);
    }
    doc->selectParent();
  }
  // A list whose every host is outside the channel hosts would leave the channel no page.
  if (hasDomainList && domains.empty()) {
    std::string refusal = "\"allowedSourceDomains\" names no host under \"channel_host_suffixes\"";
    OLOG_FAILURE_AT(nullptr, "ChannelManager::registerChannel", "Channel registration refused for [%s]: %s",
                    OLogText::clip(code), refusal.c_str());
    if (message != nullptr) *message = refusal;
    return RegisterResult::kFailed;
  }

  // The transaction reports only a bool, so this flag tells a refusal apart from a failed
  // statement.
  bool refused = false;
  // The look-up and the changes form one transaction: nothing can slip in
  // between, and a failure half way leaves nothing behind.
  bool stored = db->transaction([&] {
    // Only a page already trusted for the channel may replace its hosts,
    // whether or not the channel row itself exists.
    if (hasDomainList && db->executeCountResults(&kSqlDomainCount, {code}) > 0 &&
        !isOriginRegistered(db, &code, origin)) {
      OLOG_FAILURE_AT(nullptr, "ChannelManager::registerChannel", "Channel registration refused for [%s] from [%s]",
                      OLogText::clip(code), OLogText::clip(*origin));
      refused = true;
      return false;
    }
    // An existing channel row is kept as it is: its legacy code and ping are not rewritten.
    if (channelExists(db, &code)) {
      OLOG_AT(nullptr, "ChannelManager::registerChannel", "Channel already exists [%s]", OLogText::clip(code));
    } else {
      OLOG_AT(nullptr, "ChannelManager::registerChannel", "Creating Channel  [%s]", OLogText::clip(code));
      if (!createChannel(db, *doc)) return false;
      OLOG_AT(nullptr, "ChannelManager::registerChannel", "Creating Channel for url [%s] Created",
              OLogText::clip(code));
      OLOG_AT(nullptr, "ChannelManager::registerChannel", "Creating Channel for url [%s] Updating",
              OLogText::clip(code));
    }
    if (hasDomainList) {
      // The delete followed by the inserts replaces the whole list; when hasDomainList is false,
      // the stored domains stay untouched.
      if (!db->execute(&kSqlDeleteDomains, {code})) return false;
      for (const OString& domain : domains) {
        if (!db->execute(&kSqlInsertDomain, {code, domain})) return false;
      }
    }
    return true;
  });
  if (stored) return RegisterResult::kRegistered;
  return refused ? RegisterResult::kNotAuthorized : RegisterResult::kFailed;
}

}  // namespace ChannelManager
