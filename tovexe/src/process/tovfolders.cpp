/*
 * Builds data-folder paths as text, starting from the common application data folder.
 */
#include "tovexe/src/process/tovfolders.h"

#include "platformlib/ofilemanager.h"

std::unique_ptr<OString> getFolderPath(int type) {
  if (type == FOLDER_EXECUTABLE) {
    // The program's own folder is the parent of the executable's path, not a folder under
    // application data.
    auto exe = OFileManager::getExecutablePath();
    return exe ? OFileManager::getParentFolder(exe.get()) : nullptr;
  }
  const OString* below2 = nullptr;  // literal appended to the global folder
  const OString* below1 = nullptr;  // literal appended to the base folder
  // below2 folders sit under the global folder and below1 folders straight under the base:
  // FOLDER_LOGS gives <appdata>/<base>/global/logs, FOLDER_USERS gives <appdata>/<base>/users, and
  // FOLDER_BASE gives the base alone.
  switch (type) {
    case FOLDER_BASE: break;
    case FOLDER_GLOBAL: below1 = &FOLDER_GLOBAL_NAME; break;
    case FOLDER_LOGS: below2 = &FOLDER_LOGS_NAME; break;
    case FOLDER_CONFIG: below2 = &FOLDER_CONFIG_NAME; break;
    case FOLDER_CHANNELS: below2 = &FOLDER_CHANNELS_NAME; break;
    case FOLDER_UPGRADE: below2 = &FOLDER_UPGRADE_NAME; break;
    case FOLDER_USERS: below1 = &FOLDER_USERS_NAME; break;
    case FOLDER_MODULES: below1 = &FOLDER_MODULES_NAME; break;
    default: return nullptr;
  }
  auto path = OFileManager::getFolder(OFileManager::FOLDER_COMMON_APPDATA, false);
  if (!path) return nullptr;
  path->append(&FOLDER_BASE_NAME);
  if (below2 != nullptr) {
    path->append(&FOLDER_GLOBAL_NAME);
    path->append(below2);
  } else if (below1 != nullptr) {
    path->append(below1);
  }
  return path;
}
