// Installs the log file back end and the crash reporter before main, so every
// program and test logs to files and reports crashes in any thread.
#include <dlfcn.h>

#include <cstdlib>
#include <new>

#include "corelib/ologger.h"
#include "debuglib/ologfile.h"
#include "debuglib/osystemreport.h"

namespace {

// The size of the allocation this thread makes now: the new handler is told
// nothing, and the report of a failed allocation gives the size.
__attribute__((tls_model("initial-exec"))) thread_local size_t tRequested = 0;

size_t requestedSize() { return tRequested; }

const bool kRegistered = [] {
  OLogger::setBackend(&OLogFiles::instance());
  OSystemReport::prepare();
  OSystemReport::setRequestedSizeSource(requestedSize);
  return true;
}();

// The operator new this program's stands in front of: the C++ runtime's, or a sanitizer's.
template <typename Function>
Function nextDefinition(const char* symbol) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol));
}

// Only when there is none to forward to: the runtime's loop, on malloc.
void* allocate(size_t size) {
  for (;;) {
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(std::size_t size) {
  using Function = void* (*)(std::size_t);
  static const Function next = nextDefinition<Function>("_Znwm");
  tRequested = size;
  return next != nullptr ? next(size) : allocate(size);
}

void* operator new(std::size_t size, std::align_val_t alignment) {
  using Function = void* (*)(std::size_t, std::align_val_t);
  static const Function next = nextDefinition<Function>("_ZnwmSt11align_val_t");
  tRequested = size;
  if (next == nullptr) throw std::bad_alloc();
  return next(size, alignment);
}
