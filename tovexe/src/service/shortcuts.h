// Recorded channel shortcut files (shortcuts.dat), deleted on request.
#ifndef TOV_TOVEXE_SHORTCUTS_H
#define TOV_TOVEXE_SHORTCUTS_H

#include "corelib/ostring.h"

class Database;

inline constexpr OString SHORTCUTS_FILE_NAME{u"/shortcuts.dat"};
inline constexpr OString TABLE_SHORTCUTS{u"shortcuts"};
inline constexpr OString SQL_CREATE_SHORTCUTS{
    u"CREATE TABLE shortcuts (ID INTEGER PRIMARY KEY AUTOINCREMENT, CHANNEL_CODE TEXT, LOCATION TEXT, "
    u"CREATED DATETIME DEFAULT CURRENT_TIMESTAMP)"};

void createShortcutsTable(Database* db);
// Deletes the shortcut file of every row of the channel (exact code); the rows stay.
void removeChannelShortcuts(const OString* channelCode);
// Deletes the shortcut file of every row.
void removeAllShortcuts();

#endif  // TOV_TOVEXE_SHORTCUTS_H
