// OSpawner: the one place that starts child processes. Never through a shell:
// the child gets an argv vector. In the child: signal dispositions and mask
// reset, niceness back to 0, a new session, /dev/null on descriptors 0-2,
// every descriptor above 2 closed, umask 022, and, when a user is given, that user's groups, gid and uid and a fresh
// environment. The caller's own credentials never change.
#ifndef TOV_PLATFORMLIB_OSPAWNER_H
#define TOV_PLATFORMLIB_OSPAWNER_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "platformlib/ostatus.h"
#include "platformlib/ouseraccount.h"

struct OSpawnRequest {
  // argv[0] is the program: a path, or a name looked up in PATH.
  std::vector<std::string> argv;
  // Working folder; empty: the caller's.
  std::string folder;
  // Start as this user (groups, gid, uid, fresh environment); null: as the caller.
  const OUserAccount* user = nullptr;
  // When >= 0, this open file is executed instead of looking argv[0] up.
  int imageDescriptor = -1;
  // Double fork: nothing to wait for and no zombie left behind.
  bool detached = false;
  // "NAME=value" entries set in the child's environment on top of what it
  // gets otherwise (an entry replaces one of the same name).
  std::vector<std::string> environment;
  // Only the entries above, nothing of the caller's environment.
  bool cleanEnvironment = false;
  // The pid given back is a keeper's: a child subreaper that starts the
  // program and stays until the last of the program's descendants has ended
  // (orphans come to it, not to init), reaping each by its pid. SIGTERM to
  // the keeper ends every one of them, then the keeper. It keeps the
  // caller's credentials; the program gets the user's. Not with detached.
  bool keepDescendants = false;
};

class OSpawner {
 public:
  // Starts the program. Success with the child's pid and a pidfd
  // (close-on-exec), else the errno of what failed, exec included (also the
  // grandchild's exec of a detached start), in the context "spawn <argv[0]>".
  // A detached start gives the grandchild's pid (not a child of the caller:
  // it may already be gone) and no pidfd (-1).
  static OStatus spawn(const OSpawnRequest& request, pid_t* pid, int* pidfd);

  // Splits a whole command line by the Windows rules (the program name
  // quoted or up to the first blank; arguments with quotes and backslashes).
  static std::vector<std::string> splitCommandLine(const std::string& commandLine);
  // The same rules for a text that holds only arguments.
  static std::vector<std::string> splitArguments(const std::string& arguments);

  // Reaps a child whose process object was dropped while it still ran.
  static void adoptRunningChild(pid_t pid, int pidfd);
};

#endif  // TOV_PLATFORMLIB_OSPAWNER_H
