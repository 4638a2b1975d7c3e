// The service manager's records and codes, with the Windows values, so that
// texts which print them read as the system's own.
#ifndef TOV_PLATFORMLIB_OSERVICESTATUS_H
#define TOV_PLATFORMLIB_OSERVICESTATUS_H

#include <cstdint>
#include <sys/types.h>

#include "corelib/ostring.h"

struct OServiceStatus {
  static constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
  static constexpr uint32_t SERVICE_INTERACTIVE_PROCESS = 0x100;

  static constexpr uint32_t SERVICE_STOPPED = 1;
  static constexpr uint32_t SERVICE_START_PENDING = 2;
  static constexpr uint32_t SERVICE_STOP_PENDING = 3;
  static constexpr uint32_t SERVICE_RUNNING = 4;
  static constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
  static constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
  static constexpr uint32_t SERVICE_PAUSED = 7;

  static constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
  static constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
  static constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;

  static constexpr uint32_t SERVICE_CONTROL_STOP = 1;
  static constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
  static constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
  static constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
  static constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

  uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
  uint32_t currentState = SERVICE_STOPPED;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  // The service's process while it lives, else 0.
  pid_t processId = 0;
};

struct OServiceConfig {
  static constexpr uint32_t SERVICE_AUTO_START = 2;
  static constexpr uint32_t SERVICE_DEMAND_START = 3;
  static constexpr uint32_t SERVICE_DISABLED = 4;
  static constexpr uint32_t SERVICE_ERROR_NORMAL = 1;

  OString name;
  OString displayName;
  OString description;
  // The program and its arguments, as the process receives them.
  OStringArray argv;
  uint32_t serviceType = OServiceStatus::SERVICE_WIN32_OWN_PROCESS;
  uint32_t startType = SERVICE_DEMAND_START;
  uint32_t errorControl = SERVICE_ERROR_NORMAL;
  bool delayedAutoStart = false;
  OString account;
};

// The answers of the service manager and the dispatcher.
class OServiceError {
 public:
  static constexpr uint32_t ERROR_ACCESS_DENIED = 5;
  static constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
  static constexpr uint32_t ERROR_INVALID_NAME = 123;
  static constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
  static constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
  static constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
  static constexpr uint32_t ERROR_SERVICE_DISABLED = 1058;
  static constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
  static constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
  static constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
  static constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
  static constexpr uint32_t ERROR_PROCESS_ABORTED = 1067;
  static constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
  static constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;

  // The system's text for a code; a generic text for others.
  static const char* message(uint32_t code);
};

#endif  // TOV_PLATFORMLIB_OSERVICESTATUS_H
