// OGameManifestUninstall: deletes one game's folder on a short-lived thread of
// its own, which the uninstall starts and waits for.
#ifndef TOV_TOVEXE_OGAMEMANIFESTUNINSTALL_H
#define TOV_TOVEXE_OGAMEMANIFESTUNINSTALL_H

#include "corelib/ostring.h"
#include "platformlib/othread.h"

namespace ManifestDownloaderLib {

class OGameManifestUninstall : public OThread {
 public:
  explicit OGameManifestUninstall(const OString& folder);
  ~OGameManifestUninstall() override;
  // The same work on the calling thread, when no thread could be started.
  void runHere() { run(); }

 protected:
  // Deletes the folder with its whole tree when it exists; always 0.
  int32_t run() override;
  void internallyHandleCrash() override {}

 private:
  OString folder_;
};

}  // namespace ManifestDownloaderLib

#endif  // TOV_TOVEXE_OGAMEMANIFESTUNINSTALL_H
