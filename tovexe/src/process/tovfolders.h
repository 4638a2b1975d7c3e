// The data folders of the service and its companions. Everything but the
// program's own folder lies under the machine-wide application data folder,
// so the service and the user's programs see the same files.
#ifndef TOV_TOVEXE_TOVFOLDERS_H
#define TOV_TOVEXE_TOVFOLDERS_H

#include <memory>

#include "corelib/ostring.h"

enum FolderType : int {
  FOLDER_EXECUTABLE = 0,
  FOLDER_BASE = 1,
  FOLDER_GLOBAL = 2,
  FOLDER_LOGS = 3,
  FOLDER_CONFIG = 4,
  FOLDER_CHANNELS = 5,
  FOLDER_UPGRADE = 6,
  FOLDER_USERS = 7,
  FOLDER_MODULES = 8,
};

inline constexpr OString FOLDER_BASE_NAME{u"/Kelo Tovlink"};
inline constexpr OString FOLDER_GLOBAL_NAME{u"/global"};
inline constexpr OString FOLDER_LOGS_NAME{u"/logs"};
inline constexpr OString FOLDER_CONFIG_NAME{u"/config"};
inline constexpr OString FOLDER_CHANNELS_NAME{u"/channels"};
inline constexpr OString FOLDER_UPGRADE_NAME{u"/upgrade"};
inline constexpr OString FOLDER_USERS_NAME{u"/users"};
inline constexpr OString FOLDER_MODULES_NAME{u"/modules"};

// The folder's path without a trailing separator; null for an unknown kind.
// Builds the text only.
std::unique_ptr<OString> getFolderPath(int type);

#endif  // TOV_TOVEXE_TOVFOLDERS_H
