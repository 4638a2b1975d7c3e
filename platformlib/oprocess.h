// OProcess: starts programs and keeps what is needed to watch and end them.
// Every start goes through OSpawner (argv, never a shell). A process object
// holds a pidfd of its child; deleting the object neither ends nor waits for it.
#ifndef TOV_PLATFORMLIB_OPROCESS_H
#define TOV_PLATFORMLIB_OPROCESS_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corelib/ostring.h"
#include "platformlib/osignedfile.h"
#include "platformlib/ostatus.h"

class OUserAccount;
class OWindow;

class OProcess {
 public:
  // Each launch below that takes an image starts that verified file's
  // descriptor instead of looking the program's path up again.

  // The executable with the arguments (joined by blanks, then split by the
  // Windows rules); working folder: the given one, else the executable's.
  static std::unique_ptr<OProcess> executeWithCreateProcess(const OString* executable, const OStringArray* arguments,
                                                            const OString* folder, const OSignedFile* image = nullptr);
  // A whole command line: "quoted file" params, else up to ".exe", else all of it is the file.
  static std::unique_ptr<OProcess> executeCommand(const OString* command, const OSignedFile* image = nullptr);
  static std::unique_ptr<OProcess> execute(const OString* executable, const OStringArray* arguments);
  // Fire and forget (double fork); web addresses open in the interactive user's browser.
  // A failure to start, the program's exec included, is a failure here.
  static OStatus executeNoControl(const OString* target, const OStringArray* arguments,
                               const OSignedFile* image = nullptr);
  // In the interactive user's name; web addresses open in that user's browser.
  // A failed start keeps the object with the error in its status. A start
  // is followed by a pause of settleMs, as a service's start in a session needs.
  // followDescendants: the object is the keeper of the program's whole tree
  // (OSpawnRequest::keepDescendants): it runs until the last process the
  // program started has ended, and terminate() ends every one of them.
  static std::unique_ptr<OProcess> executeAsUser(const OString* target, const OStringArray* arguments,
                                                 const OString* folder, const OSignedFile* image = nullptr,
                                                 int64_t settleMs = 1000, bool followDescendants = false);
  // A whole command line in the interactive user's name, its program found as
  // executeCommand finds it (else the first argument); null when it cannot start.
  // failure (may be null): why no process was made.
  static std::unique_ptr<OProcess> executeCommandAsUser(const OString* command, const OSignedFile* image = nullptr,
                                                        OStatus* failure = nullptr);

  // A running process this one did not start, known by pid, start time, boot
  // and owner (so neither a reused pid nor one of an earlier boot is taken
  // for it); null when it no longer runs. keeper: it keeps a program's tree
  // as followDescendants above.
  static std::unique_ptr<OProcess> attach(pid_t pid, uint64_t processStart, const std::string& bootId,
                                          int64_t owner, bool keeper);
  // This boot's id; empty when it cannot be read.
  static std::string bootId();

  // True for an http or https address free of blanks, control characters and quotes.
  static bool isAcceptableWebAddress(const OString* address);

  ~OProcess();
  OProcess(const OProcess&) = delete;
  OProcess& operator=(const OProcess&) = delete;

  // A process that has ended (also one nobody has reaped yet) is not running.
  // A browser hand-off without a process counts as running for 30 s from the first question.
  bool isRunning();
  // Kills the process and its process group; up to 11 attempts, 100 ms apart.
  void terminate();
  // "undefined", or "Error <code>:<message>" after a failed start; a command
  // past the system's limit for a program's arguments says so.
  const OString& status() const { return status_; }
  // The same failure with its errno and context; success when the start did not fail.
  const OStatus& startStatus() const { return startStatus_; }
  pid_t processId() const { return pid_; }
  // The process's start time (clock ticks after boot); 0 when unknown.
  uint64_t startTime() const;
  // The real user id the process runs as; -1 when unknown.
  int64_t ownerId() const;
  // How long the process has run, on the clock since boot: a change of the
  // wall clock does not move it. 0 when unknown.
  int64_t ageMs() const;
  // The process and the processes it has started that still run (or are not reaped yet).
  std::vector<pid_t> tree() const;
  // The first top-level window of the process (X11); null when there is none or no display.
  std::unique_ptr<OWindow> findWindow() const;

 private:
  OProcess();
  // commandBytes: the size of the program and its arguments, for a command too long.
  void setError(const OStatus& failure, size_t commandBytes = 0);
  // Starts argv as the user (or the caller when null); records pid or error.
  OStatus start(const std::vector<std::string>& argv, const std::string& folder, const OUserAccount* user,
                 const OSignedFile* image, bool keeper = false);
  // Hands the address to xdg-open as the user; keepProcess: watch xdg-open, else
  // a hand-off without a process.
  OStatus openInBrowser(const OString* address, const OUserAccount* user, bool keepProcess);

  OString status_;
  OStatus startStatus_;
  bool assumeRunning_ = true;
  bool handedOff_ = false;     // a launch that succeeded without a process
  int64_t firstCheckMs_ = -1;  // monotonic time of the first isRunning without a process
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  bool attached_ = false;  // not our child: nothing to reap
  bool keeper_ = false;    // keeps a program's tree: ended through it, never by group
};

#endif  // TOV_PLATFORMLIB_OPROCESS_H
