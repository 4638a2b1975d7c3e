// OServiceManager: the machine's services, without a daemon. Each service is
// a folder (OServiceFolder); starting spawns its program detached with a
// marker in its environment, and controls reach its dispatcher over the
// service's Unix socket. Every call answers 0 or a Windows error code.
#ifndef TOV_PLATFORMLIB_OSERVICEMANAGER_H
#define TOV_PLATFORMLIB_OSERVICEMANAGER_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "corelib/ostring.h"
#include "platformlib/oservicestatus.h"

class OServiceManager {
 public:
  // The environment of a started service program: the service's name and
  // the token of this start.
  static constexpr const char* ENV_SERVICE_NAME = "TOV_SERVICE_NAME";
  static constexpr const char* ENV_SERVICE_TOKEN = "TOV_SERVICE_TOKEN";

  // Whether the caller may use the manager; forCreate: may also install services (else 5).
  static uint32_t connect(bool forCreate);
  // Whether the service exists (1060) and, forChange, whether the caller may change and control it (5).
  static uint32_t open(const OString* name, bool forChange);
  // The names of the installed services.
  static std::vector<OString> list();
  // 1073 when a service of that name exists, 1072 when it is still being deleted.
  static uint32_t create(const OServiceConfig& config);
  // Deletes at once when stopped; a running service is marked and goes when it stops.
  static uint32_t remove(const OString* name);
  // Spawns the program and returns when its dispatcher has taken the service
  // (its state is then start pending or later); 1056 when it runs, 1053 when
  // it did not arrive in 30 s or cancel was set, 1067 when it ended first.
  static uint32_t start(const OString* name, const OStringArray* arguments,
                        const std::atomic<bool>* cancel = nullptr);
  // After a start: waits while the service is start pending (up to the start's 30 s, or until
  // cancel is set), then queries it, so a start that failed in the service's own start reads stopped.
  static uint32_t waitWhileStarting(const OString* name, OServiceStatus* status,
                                    const std::atomic<bool>* cancel = nullptr);
  // Stop, pause, continue, interrogate or shutdown; the status after the service's handler ran.
  static uint32_t control(const OString* name, uint32_t control, OServiceStatus* status);
  static uint32_t stop(const OString* name, OServiceStatus* status) {
    return control(name, OServiceStatus::SERVICE_CONTROL_STOP, status);
  }
  static uint32_t query(const OString* name, OServiceStatus* status);
  static uint32_t queryConfig(const OString* name, OServiceConfig* config);
  static uint32_t setDescription(const OString* name, const OString* description);
  static uint32_t setDelayedAutoStart(const OString* name, bool delayed);
};

#endif  // TOV_PLATFORMLIB_OSERVICEMANAGER_H
