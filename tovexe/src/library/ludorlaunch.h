// Launching, watching and ending a game: what a launch reads from its request
// and how a launch command names its program. The library keeps one
// playing-game record: the process of the one launched game, watched by one
// PlayingGameWatcher, all under one lock (GameLibrary).
#ifndef TOV_TOVEXE_LUDORLAUNCH_H
#define TOV_TOVEXE_LUDORLAUNCH_H

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "corelib/ostring.h"
#include "formatlib/ojson.h"
#include "platformlib/osignedfile.h"
#include "tovexe/src/library/modules.h"

namespace Ludor {

inline constexpr OString REQUEST_FLAGS{u"flags"};
inline constexpr OString REQUEST_LAUNCHER{u"launcher"};
inline constexpr OString REQUEST_MODULE{u"module"};
inline constexpr OString REQUEST_VERSION{u"version"};
inline constexpr OString FLAG_SET_FOREGROUND{u"set_foreground"};
inline constexpr OString FLAG_RESTORE_IF_MINIMIZED{u"restore_if_minimized"};
inline constexpr OString LAUNCHER_PROGRAM{u"Ludorapp.exe"};
inline constexpr OString LAUNCH_MESSAGE_GAME_ALREADY_RUNNING{u"game_already_running"};
inline constexpr OString LAUNCH_MESSAGE_DATABASE_ERROR{u"database_error"};
inline constexpr OString LAUNCH_MESSAGE_INVALID{u"game_or_parameters_are_invalid"};

enum LaunchFlags : uint32_t {
  LAUNCH_SET_FOREGROUND = 1,
  LAUNCH_RESTORE_IF_MINIMIZED = 2,
};

// The launch flags of a request's "flags" array.
uint32_t readLaunchFlags(const OJSon* request);
// The module launcher a request names, verified as the maker's; null when none.
std::unique_ptr<OSignedFile> findLauncher(Modules::ModuleLibrary& modules, const OJSon* request);
// Splits a command text by the rules of a whole command line: a quoted
// program, else up to ".exe", else all of it. True when the program was quoted.
bool splitLaunchText(const OString* text, OString* file, OString* parameters);
// A manifest's launch text with its program as a normalised relative path;
// null when the program could leave the install folder.
std::unique_ptr<OString> normaliseLaunchText(const OString* launch);
// The program a launch command names, which must lie inside the install
// folder, and the text of its arguments; null when it names none there.
std::unique_ptr<OString> getLaunchProgram(const OString* launchCommand, const OString* installFolder,
                                          OString* arguments);

}  // namespace Ludor

#endif  // TOV_TOVEXE_LUDORLAUNCH_H
