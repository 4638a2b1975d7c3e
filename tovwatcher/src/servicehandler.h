// ServiceHandler: TovWatcher as a service: its start begins the watch loop,
// its stop ends it.
#ifndef TOV_TOVWATCHER_SERVICEHANDLER_H
#define TOV_TOVWATCHER_SERVICEHANDLER_H

#include "platformlib/servicebase.h"

class ServiceHandler : public ServiceBase {
 public:
  explicit ServiceHandler(const OString& name) : ServiceBase(name) {}

 protected:
  void OnStart(uint32_t argc, const OString* const* argv) override;
  void OnStop() override;
};

#endif  // TOV_TOVWATCHER_SERVICEHANDLER_H
