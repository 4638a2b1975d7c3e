#include "tovexe/src/process/datafile.h"

#include <ctime>
#include <string>

#include "corelib/ologger.h"
#include "platformlib/ofileinfo.h"
#include "platformlib/ofilemanager.h"
#include "tovexe/src/process/tovfolders.h"
#include "tovexe/src/process/tovhoststate.h"

namespace {

// SQLite's companions of a data file; a journal left beside a new file would be played into it.
constexpr const char* kCompanions[] = {"", "-wal", "-shm", "-journal"};

// ".damaged-YYYYMMDD-HHMMSS" in UTC.
std::string damagedSuffix() {
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char buffer[40];
  strftime(buffer, sizeof buffer, ".damaged-%Y%m%d-%H%M%S", &utc);
  return buffer;
}

// Moves the file and its journals aside; false (logged) when the file itself stays.
bool setAside(const OString& path, const std::string& detail) {
  std::string suffix = damagedSuffix();
  std::string file = path.narrow();
  for (const char* companion : kCompanions) {
    OString from(std::string_view(file + companion));
    if (*companion != 0 && !OFileManager::doesFileExist(&from)) continue;
    OString to(std::string_view(file + companion + suffix));
    OStatus moved = OFileManager::move(&from, &to);
    if (!moved.ok()) {
      OLOG_FAILURE_AT(&LOG_MAIN, "openDataFile", "Data file %s is damaged (%s) and could not be set aside: %s", &path,
                      detail.c_str(), moved.message().c_str());
      if (*companion == 0) return false;
    }
  }
  OLOG_FAILURE_AT(&LOG_MAIN, "openDataFile", "Data file %s is damaged (%s): renamed to %s and a new one created", &path,
                  detail.c_str(), (file + suffix).c_str());
  return true;
}

}  // namespace

std::unique_ptr<Database> openDataFile(int folder, const OString& fileName, bool* replaced) {
  if (replaced != nullptr) *replaced = false;
  auto path = getFolderPath(folder);
  if (!path) return nullptr;
  path->append(&fileName);
  // A file emptied to nothing opens as a new database: what it held is gone, and the log says so.
  uint64_t size = 0;
  const bool emptied = OFileInfo::getSize(path.get(), &size) && size == 0;
  auto db = Database::open(path.get());
  if (!db) return nullptr;
  if (emptied) {
    OLOG_AT(&LOG_MAIN, "openDataFile", "Data file %s was empty (0 bytes): it is used as a new, empty database", path);
    if (replaced != nullptr) *replaced = true;
  }
  std::string detail;
  if (db->checkIntegrity(&detail) != Database::Integrity::kDamaged) return db;
  db.reset();
  // A damaged file that cannot be set aside is not written into: the caller runs without it.
  if (!setAside(*path, detail)) return nullptr;
  if (replaced != nullptr) *replaced = true;
  return Database::open(path.get());
}
