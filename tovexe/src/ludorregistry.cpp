/*
 * Applies the registry entries of a game's manifest and records each value written, under the
 * game's sku, in the gameregistry table of the uninstall-info database. applyManifestRegistry
 * walks the members of the registry object at the document cursor. Members with named children are
 * written by writeRegistryKey; members whose text is the delete marker are removed by
 * deleteRegistryKey. Manifest paths use '/'; key paths are turned into '\' form, and HKCU paths
 * move to the interactive user's hive.
 */
#include "tovexe/src/ludorregistry.h"

#include "corelib/ologger.h"
#include "platformlib/oregistry.h"
#include "tovexe/src/ludorgames.h"
#include "tovexe/src/machineinfo.h"
#include "tovexe/src/datafile.h"
#include "tovexe/src/tovfolders.h"

namespace Ludor {

namespace {

constexpr OString kInsertChange{u"INSERT INTO gameregistry (sku, change, registry_key, type) VALUES (?, ?, ?, ?)"};
constexpr OString kSlash{u"/"};
constexpr OString kBackslash{u"\\"};
// The document cursor takes '.' as a step, so manifests write it as an entity.
constexpr OString kDotEntity{u"&#46;"};
constexpr OString kDot{u"."};
// The key form has a backslash because key paths are converted before the redirect, while value
// paths keep their slashes; for user S, "HKCU\Software\X" becomes "HKEY_USERS\S\Software\X".
constexpr OString kCurrentUserKey{u"HKCU\\"};
constexpr OString kCurrentUserValue{u"HKCU/"};
constexpr OString kUsersKey{u"HKEY_USERS\\%s\\"};
constexpr OString kUsersValue{u"HKEY_USERS/%s/"};

// HKCU (in capitals) becomes the interactive user's hive; false when no user is known.
bool redirectCurrentUser(OString* path, const OString* prefix, const OString* hiveFormat) {
  // Paths outside this prefix pass unchanged and count as success.
  if (!path->startsWithIgnoreCase(prefix)) return true;
  auto user = Tovhost::getUserId();
  if (!user) {
    OLOG(nullptr, "No user id for [%s]: the value is left out", path);
    return false;
  }
  auto hive = OString::format(hiveFormat, user);
  path->replaceAll(prefix, hive.get());
  return true;
}

}  // namespace

void applyManifestRegistry(OJSon* registry, const OString* sku) {
  if (registry == nullptr) return;
  OString here(registry->path());
  for (uint32_t i = 0, n = registry->size(); i < n; ++i) {
    auto name = registry->getMemberName(i);
    if (!name) continue;
    int slash = name->lastIndexOfAny(&kSlash);
    // The key is the name up to its last '/': "HKCU/Software/X/Name" gives key "HKCU/Software/X",
    // while the whole name stays the value path; a name without '/' is its own key.
    OString keyPath = slash < 0 ? *name : name->substringInto(0, slash);
    bool isObject = false;
    if (registry->selectKey(name.get())) {
      // Only a member with at least one named child is a value to write; anything else is only
      // checked against the delete marker.
      isObject = registry->size() > 0 && registry->getMemberName(0) != nullptr;
      if (isObject) writeRegistryKey(&keyPath, registry, name.get(), sku);
      // selectKey moved the cursor into the member, where writeRegistryKey reads its type and
      // value; without going back, the next getMemberName would read inside it.
      returnCursorTo(registry, here);
    }
    if (!isObject && registry->getString(name.get())->equalsIgnoreCase(&REGISTRY_CHANGE_DELETE)) {
      OString path(*name);
      path.replaceAll(&kSlash, &kBackslash);
      deleteRegistryKey(&path);
    }
  }
}

bool writeRegistryKey(const OString* keyPath, const OJSon* member, const OString* valuePath, const OString* sku) {
  if (keyPath == nullptr || member == nullptr || valuePath == nullptr) return false;
  OString key(*keyPath);
  key.replaceAll(&kSlash, &kBackslash);
  key.replaceAll(&kDotEntity, &kDot);
  OString value(*valuePath);
  value.replaceAll(&kDotEntity, &kDot);
  if (!redirectCurrentUser(&key, &kCurrentUserKey, &kUsersKey) ||
      !redirectCurrentUser(&value, &kCurrentUserValue, &kUsersValue)) {
    return false;
  }
  // The key must open before anything is written; false otherwise.
  auto opened = ORegistry::OpenPath(&key);
  if (!opened) return false;
  auto type = member->getString(&REGISTRY_TYPE);
  bool written;
  const OString* typeName;
  if (type->equalsIgnoreCase(&REGISTRY_TYPE_STRING)) {
    auto text = member->getString(&REGISTRY_VALUE);
    static constexpr OString kBlank{u" "};
    // An empty string is written as a single space.
    written = ORegistry::WriteString(&value, text->isEmpty() ? &kBlank : text.get());
    typeName = &REGISTRY_TYPE_STRING;
  } else if (type->equalsIgnoreCase(&REGISTRY_TYPE_DWORD)) {
    // The 64-bit number keeps its low 32 bits, so -1 is stored as 4294967295.
    written = ORegistry::WriteDword(&value, static_cast<uint32_t>(member->getInt64(&REGISTRY_VALUE)));
    typeName = &REGISTRY_TYPE_DWORD;
  } else {
    // Types other than string and DWORD write nothing and return false.
    return false;
  }
  // Only a successful write is recorded, with the sku, REGISTRY_CHANGE_DELETE as its change and
  // the value path with its type.
  if (written) executeUninstallInfo(&kInsertChange, {sku, &REGISTRY_CHANGE_DELETE, &value, typeName});
  return written;
}

void deleteRegistryKey(const OString* path) {
  OString error;
  // A failure with empty error text is not logged.
  if (!ORegistry::DeleteKey(path, &error) && error.isNotEmpty()) {
    OLOG_AT(nullptr, "Ludor::GameDownloadThread::deleteRegistryKey", "ORegistry::DeleteKey [%s] failed: %s", path,
            &error);
  }
}

std::unique_ptr<Database> openUninstallInfoDatabase() {
  auto db = openDataFile(FOLDER_CHANNELS, UNINSTALL_INFO_FILE_NAME);
  if (db) db->createTableIfMissing(&TABLE_GAMEREGISTRY, &SQL_CREATE_GAMEREGISTRY);
  return db;
}

bool executeUninstallInfo(const OString* statement, const Database::Values& values) {
  // The database is opened again on every call; false when it can't be opened or the statement
  // fails.
  auto db = openUninstallInfoDatabase();
  return db && db->execute(statement, values);
}

}  // namespace Ludor
