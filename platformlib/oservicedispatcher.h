// OServiceDispatcher: the service process's side of the service manager.
// run() connects the process to the service it was started as, runs the
// service's main on a thread of its own, and runs the control handler on
// the calling thread, one control at a time, until the service reports
// that it stopped. Controls come over the service's socket; SIGTERM is a
// stop and SIGPWR a shutdown.
#ifndef TOV_PLATFORMLIB_OSERVICEDISPATCHER_H
#define TOV_PLATFORMLIB_OSERVICEDISPATCHER_H

#include <cstdint>

#include "corelib/ostring.h"
#include "platformlib/oservicestatus.h"

// argv[0] is the service name, then the arguments of the start.
using OServiceMainFunction = void (*)(uint32_t argc, const OString* const* argv);
using OServiceControlHandler = void (*)(uint32_t control);
struct OServiceStatusHandle;

class OServiceDispatcher {
 public:
  // Returns 0 once the service has reported stopped. Otherwise at once:
  // 1063 when the manager did not start this process as that service, 1056
  // when another process is that service; 1067 when the service's main
  // ended without ever registering a handler.
  static uint32_t run(const OString* serviceName, OServiceMainFunction serviceMain);
  // Called by the service's main. Null with *error set: 1063 outside run(),
  // 1060 for a name other than the running service's.
  static OServiceStatusHandle* registerControlHandler(const OString* serviceName, OServiceControlHandler handler,
                                                      uint32_t* error);
  // Publishes the status; false after the service reported stopped or with a foreign handle.
  static bool setStatus(OServiceStatusHandle* handle, const OServiceStatus& status);
};

#endif  // TOV_PLATFORMLIB_OSERVICEDISPATCHER_H
