#include "tovexe/src/process/logpackage.h"

#include <pthread.h>

#include <string>

#include "corelib/ologger.h"
#include "formatlib/ozip.h"
#include "platformlib/ofileinputstream.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/oprivatefile.h"
#include "platformlib/osystem.h"
#include "platformlib/ouserfile.h"
#include "tovexe/src/process/tovfolders.h"

namespace LogPackage {

bool writeToDesktop() {
  auto desktop = OFileManager::getFolder(OFileManager::FOLDER_DESKTOP, true);
  auto config = getFolderPath(FOLDER_CONFIG);
  auto logs = getFolderPath(FOLDER_LOGS);
  auto staging = getFolderPath(FOLDER_GLOBAL);
  if (!desktop || !config || !logs || !staging) return false;
  auto target = OString::format("%s/quarn.zip", desktop);
  // Built in a folder of the service's own that only its account may enter (the
  // archive holds every log and data file), then written to the desktop in the user's name.
  static constexpr OString kStaging{u"/package"};
  staging->append(&kStaging);
  if (!OPrivateFile::prepareFolder(staging.get())) return false;
  auto temp = OString::format("%s/quarn-%d.zip", staging, static_cast<int>(pthread_self() & 0x7fffffff));
  {
    auto zip = OZip::create(temp.get());
    if (!zip) return false;
    for (const auto* folder : {config.get(), logs.get()}) {
      auto names = OFileManager::listFiles(folder, nullptr);
      if (!names) continue;
      for (const auto& name : *names) {
        if (!name || name->charAt(0) == u'.') continue;
        auto file = OString::format("%s/%s", folder, name);
        zip->addFile(file.get());
      }
    }
    // A write that failed (a full disk) leaves a broken archive: never hand that over.
    if (!zip->close()) {
      OLOG_FAILURE(nullptr, "Unable to write the log package %s", temp);
      OFileManager::deleteFile(temp.get());
      return false;
    }
  }
  auto in = OFileInputStream::open(temp.get());
  std::string bytes;
  if (in) {
    uint8_t buffer[65536];
    for (int n; (n = in->read(buffer, sizeof buffer)) > 0;) bytes.append(reinterpret_cast<char*>(buffer), n);
  }
  in.reset();
  OFileManager::deleteFile(temp.get());
  auto user = OSystem::getUserHandleForInteractiveSession();
  return !bytes.empty() && OUserFile::write(user.get(), target->narrow(), bytes);
}

}  // namespace LogPackage
