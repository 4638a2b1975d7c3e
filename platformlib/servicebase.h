// ServiceBase: a program that runs as a service of its own process. It
// registers the control handler, reports every state change with a check
// point, and turns stop, pause, continue and shutdown into virtual calls; an
// exception thrown by one of them becomes an event-log entry and a status.
#ifndef TOV_PLATFORMLIB_SERVICEBASE_H
#define TOV_PLATFORMLIB_SERVICEBASE_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "corelib/ostring.h"
#include "platformlib/oservicedispatcher.h"
#include "platformlib/oservicestatus.h"

// Thrown by the service's operations with a Windows error code.
struct ServiceErrorCode {
  uint32_t code;
};

class ServiceBase {
 public:
  explicit ServiceBase(const OString& name);
  virtual ~ServiceBase();
  ServiceBase(const ServiceBase&) = delete;
  ServiceBase& operator=(const ServiceBase&) = delete;

  // Makes this the process's service and runs the dispatcher until the service
  // has stopped: 0, or the dispatcher's Windows error code.
  uint32_t run();

  // The dispatcher's callbacks; they act on the one instance.
  static void serviceMain(uint32_t argc, const OString* const* argv);
  static void serviceControlHandler(uint32_t control);
  static void handleStop();
  static void handlePause();
  static void handleContinue();
  static void handleShutdown();
  static void setServiceState(uint32_t state, uint32_t exitCode);

  OServiceStatus status() {
    std::lock_guard<std::mutex> guard(statusLock_);
    return status_;
  }

 protected:
  virtual void OnStart(uint32_t argc, const OString* const* argv);
  virtual void OnStop() {}
  virtual void OnPause() {}
  virtual void OnContinue() {}
  virtual void OnShutdown() {}

 private:
  // Writes one information entry with the code.
  static void logEvent(const char* format, uint32_t code);
  // One control: the pending state (0: none), the operation, the final state;
  // on an exception the matching text and failState (negative: no report).
  static void runControl(void (ServiceBase::*operation)(), uint32_t pending, uint32_t done, const char* codeText,
                         const char* otherText, int64_t failState);

  OString name_;
  std::mutex statusLock_;
  OServiceStatus status_;
  OServiceStatusHandle* statusHandle_ = nullptr;
  static ServiceBase* instance_;
  static std::atomic<uint32_t> checkPoint_;
};

#endif  // TOV_PLATFORMLIB_SERVICEBASE_H
