// The service's SQLite files live in its data folders.
#ifndef TOV_TOVEXE_DATAFILE_H
#define TOV_TOVEXE_DATAFILE_H

#include <memory>

#include "tovexe/src/process/database.h"

// Opens (creating it when missing) the file of that name in a data folder;
// null when the folder cannot be named or the file cannot be opened.
std::unique_ptr<Database> openDataFile(int folder, const OString& fileName);

#endif  // TOV_TOVEXE_DATAFILE_H
