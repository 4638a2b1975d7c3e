// The service program's process-wide objects: identity, companion path,
// database connections, the instance mutex, the service flag, the exit code.
// Set on the main thread during start-up, read from any thread afterwards.
#ifndef TOV_TOVEXE_TOVHOSTSTATE_H
#define TOV_TOVEXE_TOVHOSTSTATE_H

#include <atomic>
#include <memory>

#include "corelib/ostring.h"
#include "platformlib/omutex.h"
#include "tovexe/src/process/database.h"

inline constexpr OString INSTANCE_MUTEX_NAME{u"Global\\TovMutexHandleUnique1077"};
inline constexpr OString LOG_MAIN{u"main"};
inline constexpr OString LOG_SERVICE{u"service"};
inline constexpr OString LOG_HTTP{u"http"};
inline constexpr OString LOG_DATABASE{u"database"};

namespace Tovhost {

struct ProcessState {
  OString serviceName;
  OString displayName;
  OString version;
  OString watcherPath;
  std::unique_ptr<Database> channelDatabase;
  std::unique_ptr<Database> eventsDatabase;
  std::unique_ptr<Database> shortcutDatabase;
  std::unique_ptr<Database> startupDatabase;
  std::unique_ptr<OMutex> instanceMutex;
  std::atomic<bool> serviceMode{false};
  std::atomic<int> exitCode{0};
};

// Never freed: threads that end with the process may still read it.
ProcessState& state();

}  // namespace Tovhost

#endif  // TOV_TOVEXE_TOVHOSTSTATE_H
