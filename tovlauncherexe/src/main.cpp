// TovLauncher's entry point.
#include "tovlauncherexe/src/launcher.h"

int main(int argc, char** argv) { return TovLauncher::run(argc, argv); }
