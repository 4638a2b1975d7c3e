// Registry changes a game's manifest asks for ("install"."registry"): values
// written (HKCU ones into the interactive user's hive) and keys deleted. Every
// value written is recorded with the game's sku in UnininstallInfo.dat.
#ifndef TOV_TOVEXE_LUDORREGISTRY_H
#define TOV_TOVEXE_LUDORREGISTRY_H

#include <memory>

#include "corelib/ostring.h"
#include "formatlib/ojson.h"
#include "tovexe/src/process/database.h"

namespace Ludor {

inline constexpr OString UNINSTALL_INFO_FILE_NAME{u"/UnininstallInfo.dat"};
inline constexpr OString TABLE_GAMEREGISTRY{u"gameregistry"};
inline constexpr OString SQL_CREATE_GAMEREGISTRY{
    u"CREATE TABLE gameregistry (ID INTEGER PRIMARY KEY AUTOINCREMENT, sku TEXT NOT NULL, change TEXT NOT NULL, "
    u"registry_key TEXT NOT NULL, type TEXT NOT NULL, value TEXT)"};
inline constexpr OString REGISTRY_CHANGE_DELETE{u"delete"};
inline constexpr OString REGISTRY_TYPE{u"type"};
inline constexpr OString REGISTRY_VALUE{u"value"};
inline constexpr OString REGISTRY_TYPE_STRING{u"string"};
inline constexpr OString REGISTRY_TYPE_DWORD{u"dword"};

// Applies every member of the object under the cursor, in order, and leaves
// the cursor where it was.
void applyManifestRegistry(OJSon* registry, const OString* sku);
// One value; the cursor is on the member's object. True when it was written.
bool writeRegistryKey(const OString* keyPath, const OJSon* member, const OString* valuePath, const OString* sku);
// One key; a failure is logged and otherwise ignored.
void deleteRegistryKey(const OString* path);

// UnininstallInfo.dat with its table; null when it cannot be opened.
std::unique_ptr<Database> openUninstallInfoDatabase();
// Opens the file, runs the statement, closes the file again.
bool executeUninstallInfo(const OString* statement, const Database::Values& values);

}  // namespace Ludor

#endif  // TOV_TOVEXE_LUDORREGISTRY_H
