#include "tovexe/src/process/datafile.h"

#include "tovexe/src/process/tovfolders.h"

std::unique_ptr<Database> openDataFile(int folder, const OString& fileName) {
  auto path = getFolderPath(folder);
  if (!path) return nullptr;
  path->append(&fileName);
  return Database::open(path.get());
}
