/*
 * Ties one service object to the service dispatcher: run() records the object in a static pointer
 * that every static callback reads, serviceMain registers the control handler and drives the
 * start, and each control runs a virtual hook between a pending and a final state report. Every
 * report goes through setServiceState under the status lock, and an exception from a hook is
 * caught, logged as an information event and turned into a state.
 */
#include "platformlib/servicebase.h"

#include "platformlib/oeventlog.h"

ServiceBase* ServiceBase::instance_ = nullptr;
// Shared by all reports: each pending report takes the next value, starting at 1, so successive
// progress reports differ.
std::atomic<uint32_t> ServiceBase::checkPoint_{1};

namespace {

using S = OServiceStatus;

// The code of an error-code exception, 1 for any other.
template <typename F>
bool runGuarded(F body, uint32_t* code, bool* isErrorCode) {
  try {
    body();
    // False only when body threw; code and isErrorCode are then filled from the exception.
    return true;
  } catch (const ServiceErrorCode& e) {
    *code = e.code;
    *isErrorCode = true;
  } catch (...) {
    *code = 1;
    *isErrorCode = false;
  }
  return false;
}

}  // namespace

ServiceBase::ServiceBase(const OString& name) : name_(name) {
  status_.serviceType = S::SERVICE_WIN32_OWN_PROCESS;
  status_.currentState = S::SERVICE_START_PENDING;
  status_.controlsAccepted = S::SERVICE_ACCEPT_STOP | S::SERVICE_ACCEPT_SHUTDOWN;
}

ServiceBase::~ServiceBase() {
  // Clears the static pointer only when it is this object, so callbacks that arrive later see null
  // and return.
  if (instance_ == this) instance_ = nullptr;
}

void ServiceBase::OnStart(uint32_t, const OString* const*) {}

uint32_t ServiceBase::run() {
  // Must be set before the dispatcher calls serviceMain, which reads it.
  instance_ = this;
  return OServiceDispatcher::run(&name_, &ServiceBase::serviceMain);
}

void ServiceBase::logEvent(const char* format, uint32_t code) {
  auto text = OString::format(format, code);
  OEventLog::report(OEventLog::source(), OEventLog::EVENTLOG_INFORMATION_TYPE, OEventLog::source(), *text);
}

void ServiceBase::setServiceState(uint32_t state, uint32_t exitCode) {
  ServiceBase* self = instance_;
  if (self == nullptr) return;
  // The service's thread and the control handler both report.
  std::lock_guard<std::mutex> guard(self->statusLock_);
  self->status_.currentState = state;
  self->status_.win32ExitCode = exitCode;
  self->status_.waitHint = 0;
  // Running and stopped end the progress, so their check point is 0; for example start pending
  // takes 1 and the next pending state 2.
  self->status_.checkPoint = (state == S::SERVICE_RUNNING || state == S::SERVICE_STOPPED) ? 0 : checkPoint_++;
  if (self->statusHandle_ != nullptr) OServiceDispatcher::setStatus(self->statusHandle_, self->status_);
}

void ServiceBase::serviceMain(uint32_t argc, const OString* const* argv) {
  ServiceBase* self = instance_;
  if (self == nullptr) return;
  uint32_t code = 0;
  bool isErrorCode = false;
  bool ok = runGuarded(
      [&] {
        uint32_t error = 0;
        self->statusHandle_ = OServiceDispatcher::registerControlHandler(&self->name_, serviceControlHandler, &error);
        // Without a status handle no state can reach the dispatcher, so the error code is thrown
        // into the failure path.
        if (self->statusHandle_ == nullptr) throw ServiceErrorCode{error};
        setServiceState(S::SERVICE_START_PENDING, 0);
        self->OnStart(argc, argv);
        setServiceState(S::SERVICE_RUNNING, 0);
      },
      &code, &isErrorCode);
  if (ok) return;
  // An error-code exception stops with that code; any other stops with exit code 0, and only the
  // log entry tells them apart.
  if (isErrorCode) {
    logEvent("Service Start. [%d]", code);
    setServiceState(S::SERVICE_STOPPED, code);
  } else {
    logEvent("Service failed to start. [%d]", code);
    setServiceState(S::SERVICE_STOPPED, 0);
  }
}

void ServiceBase::serviceControlHandler(uint32_t control) {
  switch (control) {
    case S::SERVICE_CONTROL_STOP: handleStop(); break;
    case S::SERVICE_CONTROL_PAUSE: handlePause(); break;
    case S::SERVICE_CONTROL_CONTINUE: handleContinue(); break;
    case S::SERVICE_CONTROL_SHUTDOWN: handleShutdown(); break;
    default: break;  // interrogate and anything else: nothing
  }
}

void ServiceBase::runControl(void (ServiceBase::*operation)(), uint32_t pending, uint32_t done,
                             const char* codeText, const char* otherText, int64_t failState) {
  ServiceBase* self = instance_;
  if (self == nullptr) return;
  uint32_t code = 0;
  bool isErrorCode = false;
  bool ok = runGuarded(
      [&] {
        // Shutdown passes 0, so no pending state is reported before its hook.
        if (pending != 0) setServiceState(pending, 0);
        (self->*operation)();
        setServiceState(done, 0);
      },
      &code, &isErrorCode);
  if (ok) return;
  logEvent(isErrorCode ? codeText : otherText, code);
  // Pause falls back to running, continue to paused, stop to the state read before it, and
  // shutdown reports nothing.
  if (failState >= 0) setServiceState(static_cast<uint32_t>(failState), 0);
}

void ServiceBase::handleStop() {
  // A failed stop reports the state from before the control again.
  int64_t before = -1;
  if (ServiceBase* self = instance_) {
    std::lock_guard<std::mutex> guard(self->statusLock_);
    before = self->status_.currentState;
  }
  runControl(&ServiceBase::OnStop, S::SERVICE_STOP_PENDING, S::SERVICE_STOPPED, "Service Stop. [%d]",
             "Service failed to stop. [%d]", before);
}

void ServiceBase::handlePause() {
  runControl(&ServiceBase::OnPause, S::SERVICE_PAUSE_PENDING, S::SERVICE_PAUSED, "Service Pause. [%d]",
             "Service failed to pause. [%d]", S::SERVICE_RUNNING);
}

void ServiceBase::handleContinue() {
  runControl(&ServiceBase::OnContinue, S::SERVICE_CONTINUE_PENDING, S::SERVICE_RUNNING, "Service Continue. [%d]",
             "Service failed to resume. [%d]", S::SERVICE_PAUSED);
}

void ServiceBase::handleShutdown() {
  runControl(&ServiceBase::OnShutdown, 0, S::SERVICE_STOPPED, "Service Shutdown. [%d]",
             "Service failed to shutdown. [%d]", -1);
}
