#include "tovexe/src/process/tovhoststate.h"

namespace Tovhost {

// Created on first call; every caller then shares this one object.
ProcessState& state() {
  static auto* processState = new ProcessState;
  return *processState;
}

}  // namespace Tovhost
