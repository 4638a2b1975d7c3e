// The exit codes of the administration commands both service programs take, so
// that the same words on the console come with the same code from either.
#ifndef TOV_PLATFORMLIB_OADMINEXIT_H
#define TOV_PLATFORMLIB_OADMINEXIT_H

namespace OAdminExit {

// A switch the program does not know: the usage, nothing done.
inline constexpr int kUsage = 2;
// "... is already running: nothing was installed".
inline constexpr int kRunning = 3;
// "... is not installed: .../tovsc is missing ...".
inline constexpr int kInstallIncomplete = 8;
// A start that did nothing: "... is not installed: nothing was started", "... is already
// running: nothing was started"; or that failed: "... did not start: error N (...)".
inline constexpr int kNotInstalled = 9;
inline constexpr int kAlreadyRunning = 10;
inline constexpr int kStartFailed = 11;

}  // namespace OAdminExit

#endif  // TOV_PLATFORMLIB_OADMINEXIT_H
