/*
 * Catches SIGSEGV, SIGBUS, SIGFPE and SIGILL on a per-thread alternate stack and passes each one
 * to a single process-wide reporter with a Windows-style code. guard() makes a GuardFrame current
 * in thread-local storage, keeps the previous frame in outer, and sets a jump point. A fault while
 * a frame is current is reported under that frame's thread name and jumps back, so guard() returns
 * false. A fault with no frame is reported with a null name and then raised again with the default
 * action. An exception that leaves the body is caught in guard() and reported as CPP_EXCEPTION.
 */
#include "platformlib/ofaultguard.h"

#include <pthread.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

std::atomic<OFaultGuard::Reporter> gReporter{nullptr};

struct GuardFrame {
  sigjmp_buf jump;
  const char* name;
  uintptr_t stackLow;   // lowest usable address of the thread's stack
  uintptr_t stackHigh;
};

// Initial-exec thread-local storage is read without a call into the dynamic loader, which matters
// because tGuard is read inside the signal handler.
__attribute__((tls_model("initial-exec"))) thread_local GuardFrame* tGuard = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local void* tAltStack = nullptr;

// 64 KiB gives the handler and the reporter room to run when the thread's own stack is used up and
// nothing more can be pushed on it.
constexpr size_t kAltStackSize = 64 * 1024;
const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// Needs a SIGSEGV in a guarded thread whose stack bounds are known. The address counts when it
// lies between 1 MiB below low and 8 KiB above low, and below high. A fault 4 KiB below low
// counts; one at low + 16 KiB does not.
bool isStackOverflow(int sig, const siginfo_t* info, const GuardFrame* frame) {
  if (sig != SIGSEGV || info == nullptr) return false;
  uintptr_t addr = reinterpret_cast<uintptr_t>(info->si_addr);
  uintptr_t low = 0, high = 0;
  if (frame != nullptr) {
    low = frame->stackLow;
    high = frame->stackHigh;
  }
  if (low == 0) return false;
  // The guard page lies just below the stack; allow a page or so inside it too.
  return addr < low + 8192 && addr + 1024 * 1024 >= low && addr < high;
}

void onFault(int sig, siginfo_t* info, void* ucontext) {
  GuardFrame* frame = tGuard;
  uint32_t code = OFaultGuard::codeFor(sig, info, isStackOverflow(sig, info, frame));
  OFaultGuard::Reporter reporter = gReporter.load();
  if (frame != nullptr) {
    tGuard = nullptr;  // a fault while reporting must not loop back here
    if (reporter != nullptr) reporter(frame->name != nullptr ? frame->name : "UnknownThread", code, info, ucontext);
    // Jumps to the sigsetjmp in guard() with the value 1. Because that call saved the signal mask,
    // the mask is restored as it was there.
    siglongjmp(frame->jump, 1);
  }
  if (reporter != nullptr) reporter(nullptr, code, info, ucontext);
  // Default action: the process ends as the signal says.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // The signal is unblocked so that the raise below is delivered now. If the default action does
  // not end the process, _exit still ends it, with 128 + signal as the status.
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(sig);
  _exit(128 + sig);
}

// Both bounds stay 0 when the attributes cannot be read. That turns stack-overflow detection off
// for the frame, because isStackOverflow needs low to be non-zero.
void stackBounds(uintptr_t& low, uintptr_t& high) {
  low = high = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
    low = reinterpret_cast<uintptr_t>(addr);
    high = low + size;
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

void OFaultGuard::setReporter(Reporter reporter) { gReporter.store(reporter); }

uint32_t OFaultGuard::codeFor(int sig, const siginfo_t* info, bool stackOverflow) {
  if (stackOverflow) return STACK_OVERFLOW;
  switch (sig) {
    case SIGFPE:
      return (info != nullptr && (info->si_code == FPE_INTDIV || info->si_code == FPE_INTOVF)) ? INTEGER_DIVIDE_BY_ZERO
                                                                                             : FLOAT_INVALID;
    case SIGILL: return ILLEGAL_INSTRUCTION;
    default: return ACCESS_VIOLATION;
  }
}

// A second call on the same thread keeps the first stack. If mmap or sigaltstack fails, the thread
// has no alternate stack and handlers run on its own stack.
void OFaultGuard::prepareThread() {
  if (tAltStack != nullptr) return;
  void* stack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = stack;
  ss.ss_size = kAltStackSize;
  if (sigaltstack(&ss, nullptr) == 0) {
    tAltStack = stack;
  } else {
    munmap(stack, kAltStackSize);
  }
}

void OFaultGuard::releaseThread() {
  if (tAltStack == nullptr) return;
  // Disabled first, so a late signal runs on the thread's own stack instead.
  stack_t ss{};
  ss.ss_flags = SS_DISABLE;
  // If disabling fails, the mapping is kept, because signals may still be delivered onto it.
  if (sigaltstack(&ss, nullptr) != 0) return;
  munmap(tAltStack, kAltStackSize);
  tAltStack = nullptr;
}

void OFaultGuard::installProcessHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kSignals) {
      struct sigaction sa {};
      sa.sa_sigaction = onFault;
      // SA_ONSTACK runs the handler on the alternate stack. SA_NODEFER leaves the signal unblocked
      // inside the handler, so a fault in the reporter enters onFault again, finds tGuard cleared,
      // and takes the default-action path.
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, nullptr);
    }
  });
  // Runs on every call, not just the first, so each thread that calls in gets its own alternate
  // stack.
  prepareThread();
}

bool OFaultGuard::guard(const char* threadName, void (*body)(void*), void* arg) {
  installProcessHandlers();
  GuardFrame frame{};
  frame.name = threadName;
  stackBounds(frame.stackLow, frame.stackHigh);
  GuardFrame* outer = tGuard;
  // sigsetjmp returns 0 when the jump point is set and 1 on the jump back from onFault. The outer
  // frame is restored on every way out, so nested guards unwind in order.
  if (sigsetjmp(frame.jump, 1) != 0) {
    tGuard = outer;
    return false;
  }
  tGuard = &frame;
  try {
    body(arg);
  } catch (...) {
    // Reported like a fault, with the state of the thread where it was caught.
    tGuard = outer;
    OFaultGuard::Reporter reporter = gReporter.load();
    // getcontext captures the catch site, because the throw site is gone once the stack has
    // unwound.
    ucontext_t uc;
    getcontext(&uc);
    if (reporter != nullptr) reporter(threadName != nullptr ? threadName : "UnknownThread", CPP_EXCEPTION, nullptr, &uc);
    return false;
  }
  tGuard = outer;
  return true;
}
