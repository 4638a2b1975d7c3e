/*
 * Applies the registry part of a game's manifest and records it for uninstall.
 * applyManifestRegistry walks the registry object's members: an object member is one value for
 * writeRegistryKey, and a "delete" string is a key for deleteRegistryKey. Every path first passes
 * confinedPath, which rejects paths outside the game's own keys and moves HKCU paths under
 * HKEY_USERS. Each value written adds a gameregistry row, and the file is opened and closed for
 * each statement.
 */
#include "tovexe/src/library/ludorregistry.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "platformlib/oregistry.h"
#include "tovexe/src/library/ludorgames.h"
#include "tovexe/src/process/machineinfo.h"
#include "tovexe/src/process/datafile.h"
#include "tovexe/src/process/tovfolders.h"

namespace Ludor {

namespace {

// The change column holds what uninstall must do with the value, so a write records "delete" and
// leaves the value column null.
constexpr OString kInsertChange{u"INSERT INTO gameregistry (sku, change, registry_key, type) VALUES (?, ?, ?, ?)"};
constexpr OString kSlash{u"/"};
constexpr OString kBackslash{u"\\"};
// The document cursor takes '.' as a step, so manifests write it as an entity.
constexpr OString kDotEntity{u"&#46;"};
constexpr OString kDot{u"."};
// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A game may change its own keys only: below Software (and Wow6432Node) of
// HKCU or HKLM, never under their Microsoft, Classes or Policies keys. HKCU
// is the interactive user's hive. The path with the hive spelled out; null
// (and a log line) for anything else.
std::unique_ptr<OString> confinedPath(const OString* path, char separator) {
  std::string text = path->narrow();
  std::vector<std::string> parts;
  // A leading, trailing or doubled separator yields an empty part, which the check below rejects.
  for (size_t start = 0;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string root = lowered(parts[0]);
  bool user = root == "hkcu" || root == "hkey_current_user";
  bool machine = root == "hklm" || root == "hkey_local_machine";
  // own is the index of the first step the game owns. "HKLM\Software\Wow6432Node\Studio" gives 3,
  // and "HKCU\Software\Studio" gives 2.
  size_t own = machine && parts.size() > 2 && lowered(parts[2]) == "wow6432node" ? 3 : 2;
  // parts.size() > own requires a step past Software (or Wow6432Node), so the shared key itself is
  // never changed.
  bool allowed = (user || machine) && parts.size() > own && lowered(parts[1]) == "software" &&
                 std::none_of(parts.begin(), parts.end(),
                              [](const std::string& p) { return p.empty() || p == "." || p == ".."; });
  if (allowed) {
    std::string first = lowered(parts[own]);
    allowed = first != "microsoft" && first != "classes" && first != "policies";
  }
  std::unique_ptr<OString> user_id = allowed && user ? Tovhost::getUserId() : nullptr;
  if (allowed && user && !user_id) {
    OLOG_FAILURE(nullptr, "No user id for [%s]: the change is left out", OLogText::clip(*path));
    return nullptr;
  }
  if (!allowed) {
    OLOG_FAILURE(nullptr, "Registry change outside the game's own keys skipped [%s]", OLogText::clip(*path));
    return nullptr;
  }
  // For example, "HKCU\Software\Studio\Game" becomes "HKEY_USERS\<user id>\Software\Studio\Game",
  // while an HKLM path keeps its root as written.
  std::string out = user ? "HKEY_USERS" + std::string(1, separator) + user_id->narrow() : parts[0];
  for (size_t i = 1; i < parts.size(); ++i) out += separator + parts[i];
  return std::make_unique<OString>(std::string_view{out});
}

}  // namespace

void applyManifestRegistry(OJSon* registry, const OString* sku) {
  if (registry == nullptr) return;
  // The cursor's path is saved so that each member starts again from the registry object after
  // selectKey has moved into it.
  OString here(registry->path());
  for (uint32_t i = 0, n = registry->size(); i < n; ++i) {
    auto name = registry->getMemberName(i);
    if (!name) continue;
    int slash = name->lastIndexOfAny(&kSlash);
    OString keyPath = slash < 0 ? *name : name->substringInto(0, slash);
    bool isObject = false;
    if (registry->selectKey(name.get())) {
      // Only an object with a named first member is a value to write. Anything else is checked for
      // the delete string.
      isObject = registry->size() > 0 && registry->getMemberName(0) != nullptr;
      if (isObject) writeRegistryKey(&keyPath, registry, name.get(), sku);
      // The cursor must be back on the registry object before the getString call below reads this
      // member from it.
      returnCursorTo(registry, here);
    }
    if (!isObject && registry->getString(name.get())->equalsIgnoreCase(&REGISTRY_CHANGE_DELETE)) {
      OString path(*name);
      path.replaceAll(&kSlash, &kBackslash);
      if (auto confined = confinedPath(&path, '\\')) deleteRegistryKey(confined.get());
    }
  }
}

bool writeRegistryKey(const OString* keyPath, const OJSon* member, const OString* valuePath, const OString* sku) {
  if (keyPath == nullptr || member == nullptr || valuePath == nullptr) return false;
  OString key(*keyPath);
  key.replaceAll(&kSlash, &kBackslash);
  // Key steps use '\\'. The value path keeps '/' as its separator and only has entities turned
  // back into dots.
  key.replaceAll(&kDotEntity, &kDot);
  OString value(*valuePath);
  value.replaceAll(&kDotEntity, &kDot);
  auto confinedKey = confinedPath(&key, '\\');
  // The value is confined only when the key passed, so a rejected key is logged once.
  auto confinedValue = confinedKey ? confinedPath(&value, '/') : nullptr;
  if (!confinedValue) return false;
  key = *confinedKey;
  value = *confinedValue;
  ORegistry opened;
  OStatus written = ORegistry::OpenPath(&key, &opened);
  auto type = member->getString(&REGISTRY_TYPE);
  const OString* typeName;
  if (type->equalsIgnoreCase(&REGISTRY_TYPE_STRING)) {
    auto text = member->getString(&REGISTRY_VALUE);
    static constexpr OString kBlank{u" "};
    // An empty string is written as a single space.
    if (written) written = ORegistry::WriteString(&value, text->isEmpty() ? &kBlank : text.get());
    typeName = &REGISTRY_TYPE_STRING;
  } else if (type->equalsIgnoreCase(&REGISTRY_TYPE_DWORD)) {
    // The int64 is cast down, so only its low 32 bits are stored.
    if (written) written = ORegistry::WriteDword(&value, static_cast<uint32_t>(member->getInt64(&REGISTRY_VALUE)));
    typeName = &REGISTRY_TYPE_DWORD;
  } else {
    // An unknown type writes nothing and records nothing.
    return false;
  }
  if (!written) {
    // The game runs without the value: worth its cause in the log.
    OLOG_FAILURE_AT(nullptr, "Ludor::GameDownloadThread::writeRegistryKey", "Registry value [%s] not written: %s", &value,
                    written.message().c_str());
    return false;
  }
  executeUninstallInfo(&kInsertChange, {sku, &REGISTRY_CHANGE_DELETE, &value, typeName});
  return true;
}

void deleteRegistryKey(const OString* path) {
  OString error;
  if (!ORegistry::DeleteKey(path, &error) && error.isNotEmpty()) {
    OLOG_FAILURE_AT(nullptr, "Ludor::GameDownloadThread::deleteRegistryKey", "ORegistry::DeleteKey [%s] failed: %s", path,
                    &error);
  }
}

std::unique_ptr<Database> openUninstallInfoDatabase() {
  auto db = openDataFile(FOLDER_CHANNELS, UNINSTALL_INFO_FILE_NAME);
  // This runs on every open, so a new file has the table before any statement runs.
  if (db) db->createTableIfMissing(&TABLE_GAMEREGISTRY, &SQL_CREATE_GAMEREGISTRY);
  return db;
}

bool executeUninstallInfo(const OString* statement, const Database::Values& values) {
  auto db = openUninstallInfoDatabase();
  // The database closes when db goes out of scope on return.
  return db && db->execute(statement, values);
}

}  // namespace Ludor
