// The start-up history in startup.dat: one row per start of a serving mode
// (or failed attempt), with the version, a note and the time of the stop.
#ifndef TOV_TOVEXE_STARTUPHISTORY_H
#define TOV_TOVEXE_STARTUPHISTORY_H

#include "corelib/ostring.h"

inline constexpr OString STARTUP_FILE_NAME{u"/startup.dat"};
inline constexpr OString TABLE_STARTUPS{u"startups"};
inline constexpr OString SQL_CREATE_STARTUPS{
    u"CREATE TABLE startups (ID INTEGER PRIMARY KEY AUTOINCREMENT, STARTUP DATETIME DEFAULT CURRENT_TIMESTAMP, "
    u"SHUTDOWN DATETIME, RESULT TEXT, NOTES TEXT, TOVVERSION TEXT)"};
inline constexpr int STARTUP_ROWS_KEPT = 30;

// Opens startup.dat in the logs folder, creates the table and keeps the newest rows. Always true.
bool openStartupHistory();
// One row with the version; the notes only when started is false.
bool recordStartup(bool started, const OString* notes);
// Writes the stop time into the newest row and closes the history, once per process.
void recordShutdownAndClose();

#endif  // TOV_TOVEXE_STARTUPHISTORY_H
