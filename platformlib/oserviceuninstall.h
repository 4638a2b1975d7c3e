// OServiceUninstall: what the uninstall switches of the service programs do:
// stop the service, wait (bounded) until its process has ended, then delete
// it, with the console texts of the Windows tools. A stop is refused while a
// service is starting, and a service deleted while its process lives is only
// marked, so both are waited out here: nothing of it may keep running.
#ifndef TOV_PLATFORMLIB_OSERVICEUNINSTALL_H
#define TOV_PLATFORMLIB_OSERVICEUNINSTALL_H

#include <cstdint>
#include <cstdio>

#include "corelib/ostring.h"

class OServiceUninstall {
 public:
  // How long each wait (for a start to finish, for the stop, for the process's end) may last.
  static constexpr int64_t kWaitBoundMs = 60000;

  // Prints to out: "Stopping <name>." and a dot a second, then "<name> is stopped." or
  // "<name> failed to stop." when it was running; then "<name> is removed." or the failure.
  // Says on standard error when there was no such service. 0 when it was removed, else the
  // error that ended the run (ERROR_SERVICE_DOES_NOT_EXIST: nothing was there to remove).
  static uint32_t run(const OString& name, std::FILE* out);
};

#endif  // TOV_PLATFORMLIB_OSERVICEUNINSTALL_H
