// ServiceHandler: Quarn as a service: its start brings up the modules, the
// game library and the overview thread; its stop takes them down in order.
#ifndef TOV_TOVEXE_SERVICEHANDLER_H
#define TOV_TOVEXE_SERVICEHANDLER_H

#include "platformlib/servicebase.h"

namespace Ludor {
class GameLibrary;
}

class ServiceHandler : public ServiceBase {
 public:
  explicit ServiceHandler(const OString& name) : ServiceBase(name) {}

 protected:
  void OnStart(uint32_t argc, const OString* const* argv) override;
  void OnStop() override;

 private:
  // Made at the start; never freed, as handlers that outlived the listener may still ask it.
  Ludor::GameLibrary* library_ = nullptr;
};

#endif  // TOV_TOVEXE_SERVICEHANDLER_H
