// TovLauncher: started with a channel code, it finds a running server of
// the local interface (starting the service program when none answers) and
// asks it to open the channel.
#ifndef TOV_TOVLAUNCHEREXE_LAUNCHER_H
#define TOV_TOVLAUNCHEREXE_LAUNCHER_H

#include "corelib/ostring.h"

inline constexpr OString LOG_LAUNCHER{u"launcher"};
inline constexpr OString SWITCH_CHANNEL_LAUNCH{u"channel.launch"};
inline constexpr OString SERVICE_PROGRAM_NAME{u"/Tovhost.exe"};
inline constexpr OString SERVICE_RUN_ARGUMENT{u"-service.run=true"};
inline constexpr OString CHANNEL_LAUNCH_PATH{u"/system/channel/launch/"};

namespace TovLauncher {

// The whole run; the exit code (always 0).
int run(int argc, const char* const* argv);
// Starts the service program beside the launcher without waiting for it.
void launchService();

}  // namespace TovLauncher

#endif  // TOV_TOVLAUNCHEREXE_LAUNCHER_H
