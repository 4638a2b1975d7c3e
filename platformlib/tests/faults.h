// Faults made on purpose, for the crash tests. The undefined-behaviour
// sanitizer is told to let them happen, so the signal handlers see them.
#ifndef TOV_PLATFORMLIB_TESTS_FAULTS_H
#define TOV_PLATFORMLIB_TESTS_FAULTS_H

namespace faults {

__attribute__((noinline, no_sanitize("undefined"))) inline int readNull() {
  volatile int* p = nullptr;
  return *p;
}

__attribute__((noinline, no_sanitize("undefined"))) inline int divideByZero() {
  volatile int zero = 0;
  return 10 / zero;
}

}  // namespace faults

#endif  // TOV_PLATFORMLIB_TESTS_FAULTS_H
