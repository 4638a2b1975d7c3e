/*
 * Deletes the shortcut files recorded in the shortcuts table of the process's shortcut database,
 * either for one channel code or for every row. Each query returns JSON whose "data" array
 * deleteListed walks row by row, and the table rows themselves are left in place.
 */
#include "tovexe/src/service/shortcuts.h"

#include "platformlib/ofilemanager.h"
#include "tovexe/src/process/database.h"
#include "tovexe/src/process/tovhoststate.h"

namespace {

constexpr OString kByChannel{u"SELECT CHANNEL_CODE,LOCATION FROM shortcuts WHERE CHANNEL_CODE = ?;"};
constexpr OString kAll{u"SELECT CHANNEL_CODE,LOCATION FROM shortcuts;"};
constexpr OString kData{u"data"};
constexpr OString kLocation{u"LOCATION"};

void deleteListed(OJSon* rows) {
  if (rows == nullptr || !rows->selectKey(&kData)) return;
  // selectIndex steps into row i, and selectParent brings the cursor back to the array. Without
  // that step, the next index would be looked up inside the row, and the loop would end early.
  for (int i = 0; rows->selectIndex(i); ++i) {
    auto location = rows->getString(&kLocation);
    // Only absolute files and links: anything else is passed over, and no link is followed.
    if (location) OFileManager::deleteFileOrLinkOnly(location.get());
    rows->selectParent();
  }
}

}  // namespace

void createShortcutsTable(Database* db) {
  if (db != nullptr) db->createTableIfMissing(&TABLE_SHORTCUTS, &SQL_CREATE_SHORTCUTS);
}

void removeChannelShortcuts(const OString* channelCode) {
  Database* db = Tovhost::state().shortcutDatabase.get();
  // With no open database or no code, nothing is queried or deleted.
  if (db == nullptr || channelCode == nullptr) return;
  auto rows = db->executeForJson(&kByChannel, {channelCode}, &kData);
  deleteListed(rows.get());
}

void removeAllShortcuts() {
  Database* db = Tovhost::state().shortcutDatabase.get();
  if (db == nullptr) return;
  auto rows = db->executeForJson(&kAll, {}, &kData);
  deleteListed(rows.get());
}
