// The service's SQLite files live in its data folders.
#ifndef TOV_TOVEXE_DATAFILE_H
#define TOV_TOVEXE_DATAFILE_H

#include <memory>

#include "tovexe/src/process/database.h"

// Opens (creating it when missing) the file of that name in a data folder;
// null when the folder cannot be named or the file cannot be opened. A file
// that is not a database or fails its integrity check is renamed aside with
// the date (its journals with it), logged, and a new one opened in its place;
// replaced (when given) then says so.
std::unique_ptr<Database> openDataFile(int folder, const OString& fileName, bool* replaced = nullptr);

#endif  // TOV_TOVEXE_DATAFILE_H
